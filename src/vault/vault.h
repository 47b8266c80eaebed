#pragma once
// The Vault: the one in-memory holder of the key that encrypts stored secrets. Created locked;
// Unlock stores a key (without testing it), Lock wipes it. Safe from any thread.
#include <functional>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "vault/secret.h"

namespace vault {

// "保险箱未解锁，请先输入主密码"; match with core::Is(err, ErrVaultLocked()).
const core::Error& ErrVaultLocked();

class Vault {
 public:
  // Encrypts and decrypts with the key held by a running WithKey.
  class Sealer {
   public:
    core::Result<std::string> Encrypt(std::string_view plaintext) const;
    core::Result<core::SecretString> Decrypt(std::string_view envelope) const;

   private:
    friend class Vault;
    explicit Sealer(const SecretBytes& key) : key_(key) {}
    const SecretBytes& key_;
  };

  Vault() = default;
  Vault(const Vault&) = delete;
  Vault& operator=(const Vault&) = delete;

  // Stores the key (the previous one is wiped) and marks the vault unlocked.
  void Unlock(SecretBytes key);
  // Wipes the key and marks the vault locked. Waits for running encryptions.
  void Lock();
  bool IsLocked() const;

  // ErrVaultLocked when locked (also for empty input); empty text stays empty. Decrypted
  // text is wiped when the caller drops it.
  core::Result<std::string> Encrypt(std::string_view plaintext) const;
  core::Result<core::SecretString> Decrypt(std::string_view envelope) const;

  // For writers of secrets: holds the read side while fn encrypts with the sealer AND stores
  // what it made, so no key change can come between the two. ErrVaultLocked (fn not run)
  // when locked. Inside fn use the sealer, never this Vault's own methods, and begin any
  // database transaction inside fn, not before.
  core::Status WithKey(const std::function<core::Status(const Sealer&)>& fn) const;

  // A keyed check value of data (HMAC-SHA256 in hex) under a key of its own derived from the
  // vault's key for purpose: only this vault's key makes it. ErrVaultLocked when locked.
  core::Result<std::string> Mac(std::string_view purpose, std::string_view data) const;

  // Hears every change between locked and unlocked (a key change counts as an unlock), after
  // the change, on the thread that made it, without the vault's lock held. Observers are
  // added while the application is built, before any change.
  using StateObserver = std::function<void(bool locked)>;
  void AddStateObserver(StateObserver fn);

  // For the key change: holds the write side while fn re-encrypts the stored secrets; when
  // fn succeeds the vault is unlocked with new_key before the side is released, else it is
  // left as it was. Encryptions and saves through WithKey wait meanwhile.
  core::Status Replace(SecretBytes new_key, const std::function<core::Status()>& fn);

 private:
  void Notify(bool locked);

  mutable std::shared_mutex mu_;  // guards key_ and locked_
  SecretBytes key_;
  bool locked_ = true;
  std::mutex observers_mu_;  // guards observers_ (never held while one runs)
  std::vector<StateObserver> observers_;
};

}  // namespace vault
