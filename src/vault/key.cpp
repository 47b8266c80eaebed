/*
 * Turns a master password into a 32-byte key with Argon2id and wraps stored secrets in AES-GCM
 * envelopes, both carried as base64 text. New keys come from DeriveNewKey, which draws a salt,
 * derives, and returns the base64 salt with the SHA-256 verifier. Unlocking goes through
 * VerifyAndDeriveKey, which decodes that salt, derives again, and compares in constant time.
 * EncryptAesGcm, DecryptAesGcm and Rewrap share one envelope layout, nonce then ciphertext then
 * tag. The only shared state is a process-wide semaphore that every derivation passes through,
 * plus an optional observer pointer.
 */
#include "vault/key.h"

#include <argon2.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <atomic>
#include <memory>
#include <semaphore>

#include <fmt/format.h>

#include "core/uuid.h"

namespace vault {

// ---- base64 ----

std::string Base64Encode(std::string_view bytes) {
  // Reserves four characters per started group of three bytes; for 5 bytes that is 4*((5+2)/3) =
  // 8.
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  // Empty input returns the empty string without calling OpenSSL.
  if (!bytes.empty()) {
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(bytes.data()),
                            static_cast<int>(bytes.size()));
    // Shrinks to the count OpenSSL reports, which for these sizes matches the reserved length.
    out.resize(static_cast<size_t>(n));
  }
  return out;
}

namespace {
// Accepts only the standard alphabet; '=' is handled by the caller, and blanks and the URL-safe
// '-' and '_' are refused.
bool B64Char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '/';
}
// pos is a zero-based byte offset into the undecoded text.
core::Error IllegalAt(size_t pos) {
  return core::Error(fmt::format("illegal base64 data at input byte {}", pos));
}
}  // namespace

// Validates every character and the padding itself before handing the whole text to
// EVP_DecodeBlock in one call. The count of '=' is then subtracted from the result. For "QUI=",
// the '=' sits at index 3, so pad is 1, OpenSSL returns 3, and 2 bytes come back.
core::Result<std::string> Base64Decode(std::string_view text) {
  // Checked here first: OpenSSL's block decoder skips blanks and does not judge padding.
  size_t pad = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '=') {
      // Padding: only in the last two places of the last quantum, and only at the end.
      if (i + 2 < text.size() || text.size() % 4 != 0 || (i % 4) < 2) return std::unexpected(IllegalAt(i));
      // "QU=A" fails at index 3: a first '=' may be followed only by a second.
      if (i + 1 < text.size() && text[i + 1] != '=') return std::unexpected(IllegalAt(i + 1));
      pad = text.size() - i;
      break;
    }
    if (!B64Char(c)) return std::unexpected(IllegalAt(i));
  }
  // A six-character text is reported at byte 4, the start of the incomplete quantum.
  if (text.size() % 4 != 0) return std::unexpected(IllegalAt(text.size() / 4 * 4));
  // Empty input is valid and decodes to nothing.
  if (text.empty()) return std::string();
  std::string out(text.size() / 4 * 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(text.data()),
                          static_cast<int>(text.size()));
  // OpenSSL gives no position, so its failures are reported at byte 0.
  if (n < 0) return std::unexpected(IllegalAt(0));
  // EVP_DecodeBlock counts padding positions as output bytes, so they are cut off here.
  out.resize(static_cast<size_t>(n) - pad);
  return out;
}

// ---- key derivation ----

namespace {
// Each derivation takes 64 MiB: without a bound, a burst of unlock calls would take gigabytes.
std::counting_semaphore<kMaxParallelDerivations> derivation_slots(kMaxParallelDerivations);
// Atomic so tests can install or clear the observer while derivations run on other threads.
std::atomic<DerivationObserver> derivation_observer{nullptr};

// One turn of the derivation gate, reported to the observer.
class DerivationTurn {
 public:
  // Blocks until a slot is free, then reports +1. Callers that are only waiting are therefore
  // never counted as running.
  DerivationTurn() {
    derivation_slots.acquire();
    if (auto fn = derivation_observer.load()) fn(+1);
  }
  // Reports -1 before releasing the slot. A waiter's +1 can then only come after it, so an
  // observer's running count never exceeds kMaxParallelDerivations.
  ~DerivationTurn() {
    if (auto fn = derivation_observer.load()) fn(-1);
    derivation_slots.release();
  }
  // Not copyable, so each acquire is paired with exactly one release.
  DerivationTurn(const DerivationTurn&) = delete;
  DerivationTurn& operator=(const DerivationTurn&) = delete;
};
}  // namespace

// Each turn reads the pointer once at its start and once at its end; null turns reporting off.
void SetDerivationObserver(DerivationObserver fn) { derivation_observer.store(fn); }

// Argon2id with the header's fixed costs: one pass, 64 MiB and four lanes run on four threads,
// always producing kKeyLen bytes. Only the argon2_ctx call holds a semaphore slot, so at most two
// of these run in parallel.
core::Result<SecretBytes> DeriveKey(std::string_view password, std::string_view salt) {
  SecretBytes key(kKeyLen);
  // libargon2 takes non-const buffers; it only reads password and salt. The password's copy
  // is wiped when it goes.
  core::SecretString pwd(password);
  // A plain copy is enough for the salt, which unlike the password is not wiped.
  std::string s(salt);
  argon2_context ctx{};
  ctx.out = key.bytes();
  ctx.outlen = static_cast<uint32_t>(kKeyLen);
  ctx.pwd = reinterpret_cast<uint8_t*>(pwd.data());
  ctx.pwdlen = static_cast<uint32_t>(pwd.size());
  ctx.salt = reinterpret_cast<uint8_t*>(s.data());
  ctx.saltlen = static_cast<uint32_t>(s.size());
  ctx.t_cost = kArgonTime;
  ctx.m_cost = kArgonMemoryKiB;
  ctx.lanes = kArgonLanes;
  ctx.threads = kArgonLanes;
  ctx.version = ARGON2_VERSION_13;
  ctx.flags = ARGON2_DEFAULT_FLAGS;
  int rc;
  {
    // The slot is released as soon as this block ends, before any error text is formatted.
    DerivationTurn turn;
    rc = argon2_ctx(&ctx, Argon2_id);
  }
  // On failure, key goes out of scope here and its bytes are wiped.
  if (rc != ARGON2_OK) {
    return core::Fail(fmt::format("密钥派生失败: {}", argon2_error_message(rc)));
  }
  return key;
}

// SHA-256 gives 32 bytes, so the verifier is always 4*((32+2)/3) = 44 base64 characters.
std::string Verifier(const SecretBytes& key) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(key.bytes(), key.size(), digest);
  return Base64Encode({reinterpret_cast<const char*>(digest), sizeof digest});
}

core::Result<NewKey> DeriveNewKey(std::string_view password) {
  // kSaltLen is 16 random bytes, stored as 24 base64 characters.
  std::string salt = core::RandomBytes(kSaltLen);
  auto key = DeriveKey(password, salt);
  if (!key) return std::unexpected(key.error());
  NewKey out;
  out.check.verifier = Verifier(*key);
  out.check.salt = Base64Encode(salt);
  // The key is moved only after its verifier has been computed from it.
  out.key = std::move(*key);
  return out;
}

// Costs a full derivation; the key made along the way is dropped and wiped when k goes out of
// scope.
core::Result<CheckHash> DeriveCheckHash(std::string_view password) {
  auto k = DeriveNewKey(password);
  if (!k) return std::unexpected(k.error());
  return k->check;
}

namespace {
// The lengths are compared plainly; CRYPTO_memcmp then reads every byte whatever the position of
// the first difference.
bool SameText(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}
}  // namespace

std::optional<SecretBytes> VerifyAndDeriveKey(std::string_view password,
                                              std::string_view stored_hash,
                                              std::string_view stored_salt) {
  // A salt that is not valid base64 fails before the costly derivation runs.
  auto salt = Base64Decode(stored_salt);
  if (!salt) return std::nullopt;
  auto key = DeriveKey(password, *salt);
  if (!key) return std::nullopt;
  // The older stored form, the raw key in base64, is rebuilt only for this comparison and wiped
  // just after it.
  std::string legacy = Base64Encode(key->View());
  bool ok = SameText(stored_hash, Verifier(*key)) || SameText(stored_hash, legacy);
  core::SecureWipe(legacy);
  if (!ok) return std::nullopt;
  return std::move(*key);
}

// ---- AES-GCM envelopes ----

namespace {
struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

// The cipher follows the key length; the 32-byte keys from DeriveKey select AES-256-GCM.
core::Result<const EVP_CIPHER*> CipherFor(const SecretBytes& key) {
  switch (key.size()) {
    case 16: return EVP_aes_128_gcm();
    case 24: return EVP_aes_192_gcm();
    case 32: return EVP_aes_256_gcm();
    default:
      return core::FailWrap("创建 AES Cipher 失败",
                            core::Error(fmt::format("invalid key size {}", key.size())));
  }
}

core::Result<CipherCtx> NewCtx() {
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return core::FailWrap("创建 GCM 失败", core::Error("out of memory"));
  return ctx;
}

core::Error OpenFailed() {
  return core::Wrap("解密失败", core::Error("cipher: message authentication failed"));
}
}  // namespace

// A 5-byte plaintext gives 12 + 5 + 16 = 33 raw bytes, returned as 44 base64 characters. A fresh
// nonce is drawn on every call.
core::Result<std::string> EncryptAesGcm(const SecretBytes& key, std::string_view plaintext) {
  auto cipher = CipherFor(key);
  if (!cipher) return std::unexpected(cipher.error());
  auto ctx = NewCtx();
  if (!ctx) return std::unexpected(ctx.error());
  std::string nonce = core::RandomBytes(kNonceLen);
  std::string out(kNonceLen + plaintext.size() + kTagLen, '\0');
  std::copy(nonce.begin(), nonce.end(), out.begin());
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  int len = 0;
  // The IV length can only be set between choosing the cipher and supplying the key and nonce, so
  // the order of these three calls matters.
  if (EVP_EncryptInit_ex(ctx->get(), *cipher, nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx->get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceLen),
                          nullptr) != 1 ||
      EVP_EncryptInit_ex(ctx->get(), nullptr, nullptr, key.bytes(),
                         reinterpret_cast<const unsigned char*>(nonce.data())) != 1) {
    return core::FailWrap("创建 GCM 失败", core::Error("cipher initialisation failed"));
  }
  // GCM writes output of the same length as its input and Final adds nothing, so the tag always
  // lands at offset kNonceLen + plaintext.size().
  if (EVP_EncryptUpdate(ctx->get(), o + kNonceLen, &len,
                        reinterpret_cast<const unsigned char*>(plaintext.data()),
                        static_cast<int>(plaintext.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx->get(), o + kNonceLen + len, &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx->get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagLen),
                          o + kNonceLen + plaintext.size()) != 1) {
    return core::Fail("加密失败");
  }
  return Base64Encode(out);
}

core::Result<core::SecretString> DecryptAesGcm(const SecretBytes& key,
                                               std::string_view envelope) {
  auto raw = Base64Decode(envelope);
  if (!raw) return core::FailWrap("base64 解码失败", raw.error());
  auto cipher = CipherFor(key);
  if (!cipher) return std::unexpected(cipher.error());
  auto ctx = NewCtx();
  if (!ctx) return std::unexpected(ctx.error());
  // A buffer shorter than the nonce gives a length error; one that holds the nonce but not the tag
  // gives the same authentication failure as a wrong key.
  if (raw->size() < kNonceLen) return core::Fail("密文长度不足");
  if (raw->size() < kNonceLen + kTagLen) return std::unexpected(OpenFailed());
  const auto* r = reinterpret_cast<const unsigned char*>(raw->data());
  size_t ct_len = raw->size() - kNonceLen - kTagLen;
  // The output buffer is a SecretString sized to the ciphertext, so partly decrypted bytes are
  // wiped too.
  core::SecretString plain(ct_len);
  unsigned char* p = plain.bytes();
  // The tag is copied into a writable string because the control call takes a non-const pointer.
  std::string tag(raw->substr(kNonceLen + ct_len));
  int len = 0;
  if (EVP_DecryptInit_ex(ctx->get(), *cipher, nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx->get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceLen),
                          nullptr) != 1 ||
      EVP_DecryptInit_ex(ctx->get(), nullptr, nullptr, key.bytes(), r) != 1) {
    return core::FailWrap("创建 GCM 失败", core::Error("cipher initialisation failed"));
  }
  // The tag must be set before Final, which returns non-1 when the tag does not authenticate.
  bool ok = EVP_DecryptUpdate(ctx->get(), p, &len, r + kNonceLen, static_cast<int>(ct_len)) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx->get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagLen),
                                tag.data()) == 1 &&
            EVP_DecryptFinal_ex(ctx->get(), p + len, &len) == 1;
  if (!ok) return std::unexpected(OpenFailed());  // plain is wiped as it goes
  return plain;
}

core::Result<std::string> Rewrap(const SecretBytes& old_key, const SecretBytes& new_key,
                                 std::string_view envelope) {
  // An empty envelope stays empty, and neither key is used for it.
  if (envelope.empty()) return std::string();
  auto plain = DecryptAesGcm(old_key, envelope);
  if (!plain) return core::FailWrap("旧密钥解密失败", plain.error());
  // The decrypted text exists only in plain, a SecretString, until this call returns.
  return EncryptAesGcm(new_key, plain->View());
}

}  // namespace vault
