#include "vault/vault.h"

#include <mutex>

#include "vault/key.h"

namespace vault {

const core::Error& ErrVaultLocked() {
  static const core::Error kErr =
      core::Error::Sentinel("保险箱未解锁，请先输入主密码").WithCode("vault_locked");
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

void Vault::Unlock(SecretBytes key) {
  std::unique_lock lk(mu_);
  key_ = std::move(key);  // wipes the previous key
  locked_ = false;
}

void Vault::Lock() {
  std::unique_lock lk(mu_);
  key_.Wipe();
  locked_ = true;
}

bool Vault::IsLocked() const {
  std::shared_lock lk(mu_);
  return locked_;
}

core::Result<std::string> Vault::Encrypt(std::string_view plaintext) const {
  std::shared_lock lk(mu_);
  if (locked_) return core::Fail(ErrVaultLocked());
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

core::Status Vault::Replace(SecretBytes new_key, const std::function<core::Status()>& fn) {
  std::unique_lock lk(mu_);
  if (auto s = fn(); !s) return s;
  key_ = std::move(new_key);
  locked_ = false;
  return core::Ok();
}

}  // namespace vault
