/*
 * Holds the vault key behind a shared mutex: Encrypt, Decrypt, Mac and WithKey take the read side,
 * while Unlock, Lock and Replace take the write side. Observers are notified only after the write
 * lock is released.
 */
#include "vault/vault.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <mutex>

#include "core/error_codes.h"
#include "vault/key.h"

namespace vault {

// Built once; callers match against this same object with core::Is.
const core::Error& ErrVaultLocked() {
  static const core::Error kErr = core::Error::Sentinel("保险箱未解锁，请先输入主密码")
                                      .WithCode(core::error_codes::kVaultLocked);
  return kErr;
}

core::Result<std::string> Vault::Sealer::Encrypt(std::string_view plaintext) const {
  if (plaintext.empty()) return std::string();
  return EncryptAesGcm(key_, plaintext);
}

core::Result<core::SecretString> Vault::Sealer::Decrypt(std::string_view envelope) const {
  if (envelope.empty()) return core::SecretString();
  return DecryptAesGcm(key_, envelope);
}

// Notification follows the locked block, so observers run without mu_ held.
void Vault::Unlock(SecretBytes key) {
  {
    std::unique_lock lk(mu_);
    key_ = std::move(key);  // wipes the previous key
    locked_ = false;
  }
  Notify(false);
}

void Vault::Lock() {
  {
    std::unique_lock lk(mu_);
    key_.Wipe();
    locked_ = true;
  }
  Notify(true);
}

void Vault::AddStateObserver(StateObserver fn) {
  std::lock_guard lk(observers_mu_);
  observers_.push_back(std::move(fn));
}

// The list is copied under its own mutex, so observers run unlocked and may call AddStateObserver
// without deadlock.
void Vault::Notify(bool locked) {
  std::vector<StateObserver> list;
  {
    std::lock_guard lk(observers_mu_);
    list = observers_;
  }
  for (auto& fn : list) {
    if (fn) fn(locked);
  }
}

// Two-step HMAC-SHA256: first a subkey from the vault key over the fixed label plus purpose, then
// data under that subkey. The 32-byte result becomes 64 lowercase hex characters.
core::Result<std::string> Vault::Mac(std::string_view purpose, std::string_view data) const {
  unsigned char sub[EVP_MAX_MD_SIZE];
  unsigned int sub_len = 0;
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int out_len = 0;
  {
    std::shared_lock lk(mu_);
    if (locked_) return core::Fail(ErrVaultLocked());
    std::string label = "velmora mac key: ";
    label.append(purpose);
    if (!HMAC(EVP_sha256(), key_.View().data(), static_cast<int>(key_.View().size()),
              reinterpret_cast<const unsigned char*>(label.data()), label.size(), sub, &sub_len)) {
      return core::Fail("计算校验值失败");
    }
  }
  // The second HMAC needs only the local subkey, so it runs after the read lock is released.
  bool ok = HMAC(EVP_sha256(), sub, static_cast<int>(sub_len),
                 reinterpret_cast<const unsigned char*>(data.data()), data.size(), out, &out_len);
  // The subkey is wiped whether or not the second HMAC succeeded.
  OPENSSL_cleanse(sub, sizeof sub);
  if (!ok) return core::Fail("计算校验值失败");
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(out_len * 2);
  for (unsigned int i = 0; i < out_len; ++i) {
    hex += kHex[out[i] >> 4];
    hex += kHex[out[i] & 0xF];
  }
  return hex;
}

bool Vault::IsLocked() const {
  std::shared_lock lk(mu_);
  return locked_;
}

core::Result<std::string> Vault::Encrypt(std::string_view plaintext) const {
  std::shared_lock lk(mu_);
  if (locked_) return core::Fail(ErrVaultLocked());
  // The Sealer refers to key_ itself, valid only while this read lock is held.
  return Sealer(key_).Encrypt(plaintext);
}

core::Result<core::SecretString> Vault::Decrypt(std::string_view envelope) const {
  std::shared_lock lk(mu_);
  if (locked_) return core::Fail(ErrVaultLocked());
  return Sealer(key_).Decrypt(envelope);
}

core::Status Vault::WithKey(const std::function<core::Status(const Sealer&)>& fn) const {
  std::shared_lock lk(mu_);
  if (locked_) return core::Fail(ErrVaultLocked());
  return fn(Sealer(key_));
}

// fn runs under the write lock. If it fails, its status is returned and the old key and state are
// kept.
core::Status Vault::Replace(SecretBytes new_key, const std::function<core::Status()>& fn) {
  {
    std::unique_lock lk(mu_);
    if (auto s = fn(); !s) return s;
    key_ = std::move(new_key);
    locked_ = false;
  }
  Notify(false);
  return core::Ok();
}

}  // namespace vault
