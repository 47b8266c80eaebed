#pragma once
// Release manifests are signed: the digest that decides what code runs comes from the same
// document as the download address, so whoever controls the release service or its
// certificate would otherwise decide what this program installs. The release script signs
// the manifest's exact bytes with an Ed25519 key and publishes the signature beside it
// (`/v1/version.sig`, one line: "<key id> <base64 signature>"); the program carries the
// release public keys and refuses a manifest whose signature verifies under none of them,
// before anything is downloaded. A key id is the first 16 hex digits of the SHA-256 of the
// raw 32-byte public key; the program accepts any of its keys (rotation), trying the named
// one first.
#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace update {

inline constexpr std::string_view kBadManifestSignature = "更新清单签名无效";
// The signature line is short; anything longer is refused unread.
inline constexpr size_t kMaxSignatureText = 1024;

struct ReleaseKey {
  std::string id;
  std::array<unsigned char, 32> raw{};
};

// The keys built into this program (release keys, and in test builds the test key).
const std::vector<ReleaseKey>& BuiltInReleaseKeys();

// A key from its PEM text ("-----BEGIN PUBLIC KEY-----", Ed25519); errors name the fault.
core::Result<ReleaseKey> ReleaseKeyFromPem(std::string_view pem);

// Verifies manifest against signature_text with keys. Every failure is exactly
// kBadManifestSignature; the reason (for the log) goes to *why when given.
core::Status VerifyManifestSignature(std::string_view manifest, std::string_view signature_text,
                                     const std::vector<ReleaseKey>& keys,
                                     std::string* why = nullptr);

}  // namespace update
