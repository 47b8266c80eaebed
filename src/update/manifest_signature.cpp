/*
 * Checks a detached Ed25519 signature over a manifest's exact bytes against a set of public keys.
 * ReleaseKeyFromPem turns a PEM public key into raw bytes plus a key id, and BuiltInReleaseKeys
 * does the same once for the PEM texts compiled in. VerifyManifestSignature parses the one-line
 * signature text, decodes it and tries the keys through Verify. Every refusal goes through a
 * Refusal, so the user always sees one message and the reason goes to the log.
 */
#include "update/manifest_signature.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <memory>

#include <fmt/format.h>

namespace update {
namespace {

// The release keys as PEM texts, generated at configure time from the key files the build
// was given (see src/update/CMakeLists.txt).
#include "update/release_keys.inc"

// Every refusal says the same to the user; the reason goes to the log through *why.
struct Refusal {
  std::string* why;
  // why is optional; the returned status is always kBadManifestSignature, whatever the reason.
  core::Status operator()(std::string_view reason) const {
    if (why) *why = std::string(reason);
    return core::Fail(std::string(kBadManifestSignature));
  }
};

std::string KeyId(const std::array<unsigned char, 32>& raw) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(raw.data(), raw.size(), md, &n, EVP_sha256(), nullptr);
  std::string id;
  // Only the first 8 of the 32 digest bytes are used, which gives 16 lowercase hex digits.
  for (unsigned i = 0; i < 8; ++i) id += fmt::format("{:02x}", md[i]);
  return id;
}

bool Verify(const ReleaseKey& key, std::string_view msg, const std::string& sig) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.raw.data(), key.raw.size()),
      EVP_PKEY_free);
  if (!pkey) return false;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  // Ed25519 takes no separate digest (the md argument is null) and is verified in a single
  // EVP_DigestVerify call over the whole message.
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) {
    return false;
  }
  return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(sig.data()),
                          sig.size(), reinterpret_cast<const unsigned char*>(msg.data()),
                          msg.size()) == 1;
}

}  // namespace

core::Result<ReleaseKey> ReleaseKeyFromPem(std::string_view pem) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(
      BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
  if (!bio) return core::Fail("发布公钥无效");
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
      PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr), EVP_PKEY_free);
  if (!pkey || EVP_PKEY_get_id(pkey.get()) != EVP_PKEY_ED25519) {
    return core::Fail("发布公钥无效: 不是 Ed25519 公钥");
  }
  ReleaseKey key;
  size_t len = key.raw.size();
  // An Ed25519 public key is exactly 32 raw bytes; any other length is refused.
  if (EVP_PKEY_get_raw_public_key(pkey.get(), key.raw.data(), &len) != 1 || len != 32) {
    return core::Fail("发布公钥无效");
  }
  key.id = KeyId(key.raw);
  return key;
}

const std::vector<ReleaseKey>& BuiltInReleaseKeys() {
  // Built once, on first use. The PEM list ends at its first null entry, and a PEM that fails to
  // parse is left out without an error.
  static const std::vector<ReleaseKey> keys = [] {
    std::vector<ReleaseKey> out;
    for (const char* pem : kReleaseKeyPems) {
      if (!pem) break;
      if (auto k = ReleaseKeyFromPem(pem)) out.push_back(*k);
    }
    return out;
  }();
  return keys;
}

core::Status VerifyManifestSignature(std::string_view manifest, std::string_view text,
                                     const std::vector<ReleaseKey>& keys, std::string* why) {
  const Refusal Bad{why};
  if (text.size() > kMaxSignatureText) return Bad("签名过长");
  // A trailing newline, carriage return or space is dropped, so a signature file ending in "\n" or
  // "\r\n" still parses.
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) {
    text.remove_suffix(1);
  }
  size_t sp = text.find(' ');
  if (sp == std::string_view::npos) return Bad("签名格式不对");
  std::string_view id = text.substr(0, sp), b64 = text.substr(sp + 1);
  if (b64.empty() || b64.size() > 128 || b64.find_first_of(" \r\n") != std::string_view::npos) {
    return Bad("签名格式不对");
  }
  std::string sig(b64.size(), '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(sig.data()),
                          reinterpret_cast<const unsigned char*>(b64.data()),
                          static_cast<int>(b64.size()));
  if (n < 0) return Bad("签名格式不对");
  // EVP_DecodeBlock counts padding bytes as data: take them off again.
  size_t len = static_cast<size_t>(n);
  // EVP_DecodeBlock yields 3 bytes for every 4 characters, padding included: a 64-byte signature
  // is 88 characters ending in "==", which decode to 66 bytes, and this loop takes 2 away to reach
  // 64.
  for (size_t i = b64.size(); i > 0 && b64[i - 1] == '='; --i) --len;
  sig.resize(len);
  if (sig.size() != 64) return Bad("签名长度不对");
  if (keys.empty()) return Bad("本程序没有内置发布公钥");
  // The key the signature names first, then every other (a release signed during a rotation).
  for (const ReleaseKey& k : keys) {
    if (k.id == id && Verify(k, manifest, sig)) return core::Ok();
  }
  // An unknown or mistyped id still verifies under any key, because this second pass skips only
  // the key already tried.
  for (const ReleaseKey& k : keys) {
    if (k.id != id && Verify(k, manifest, sig)) return core::Ok();
  }
  return Bad("签名与发布公钥不符");
}

}  // namespace update
