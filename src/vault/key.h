#pragma once
// Key derivation from the master password (Argon2id), the stored verifier, base64, and the
// AES-256-GCM envelopes of stored secrets. These functions keep no state.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "vault/secret.h"

namespace vault {

inline constexpr uint32_t kArgonTime = 1;          // passes
inline constexpr uint32_t kArgonMemoryKiB = 65536;  // 64 MiB
inline constexpr uint32_t kArgonLanes = 4;          // run on four threads
inline constexpr size_t kKeyLen = 32;
inline constexpr size_t kSaltLen = 16;
inline constexpr size_t kNonceLen = 12;
inline constexpr size_t kTagLen = 16;

// Standard base64 with padding.
std::string Base64Encode(std::string_view bytes);
// Strict decoding; the error reads "illegal base64 data at input byte N".
core::Result<std::string> Base64Decode(std::string_view text);

// Derivations that may run at once in this process; further callers wait their turn. Each
// holds kArgonMemoryKiB of memory while it runs.
inline constexpr int kMaxParallelDerivations = 2;

// The 32-byte Argon2id key of password (its UTF-8 bytes as typed) and salt. Every derivation
// of this module runs here, at most kMaxParallelDerivations at a time.
core::Result<SecretBytes> DeriveKey(std::string_view password, std::string_view salt);

// Called with +1 when a derivation starts running (its turn has come) and with -1 when it has
// finished, from the deriving thread; for tests that count derivations in flight. Null (the
// default) for none.
using DerivationObserver = void (*)(int delta);
void SetDerivationObserver(DerivationObserver fn);
// base64(SHA-256(key)): what master_hash holds.
std::string Verifier(const SecretBytes& key);

struct CheckHash {
  std::string verifier;  // base64 of SHA-256 of the key
  std::string salt;      // base64 of 16 fresh random bytes
};
// A new salt and the verifier of the password's key under it.
core::Result<CheckHash> DeriveCheckHash(std::string_view password);
// The same, also handing back the key (saves a second derivation).
struct NewKey {
  CheckHash check;
  SecretBytes key;
};
core::Result<NewKey> DeriveNewKey(std::string_view password);

// Derives with the stored salt; answers the key only when stored_hash is the key's verifier
// or (the earlier form) the base64 of the key itself. A wrong password or a salt that is not
// base64 answers nothing; compared in constant time.
std::optional<SecretBytes> VerifyAndDeriveKey(std::string_view password,
                                              std::string_view stored_hash,
                                              std::string_view stored_salt);

// base64(nonce || ciphertext || tag) under key (16, 24 or 32 bytes), fresh nonce each time.
core::Result<std::string> EncryptAesGcm(const SecretBytes& key, std::string_view plaintext);
core::Result<core::SecretString> DecryptAesGcm(const SecretBytes& key,
                                               std::string_view envelope);

// Decrypts with old_key and encrypts with new_key; empty stays empty.
core::Result<std::string> Rewrap(const SecretBytes& old_key, const SecretBytes& new_key,
                                 std::string_view envelope);

}  // namespace vault
