#pragma once
// VaultBind: the master password's set-up, unlocking, locking and change, for the page.
#include <string>

#include "bridge/registry.h"
#include "core/error.h"
#include "vault/vault.h"

namespace bindings {

class VaultBind {
 public:
  // v is the process-wide vault; it must outlive this service.
  explicit VaultBind(vault::Vault& v) : vault_(v) {}

  // True while no master password has been set up (master_hash cannot be read).
  bool IsFirstRun();
  // First set-up: "主密码至少 8 位" under 8 bytes; refused when a master password exists.
  // Stores master_hash and master_salt together and unlocks the vault.
  core::Status SetupMasterPassword(const std::string& password);
  // True and unlocked for the right password; false (no error) for a wrong one; an error
  // only when no master password exists. An earlier-form master_hash is upgraded.
  core::Result<bool> Unlock(const std::string& password);
  void Lock();
  bool IsLocked();
  // Re-encrypts every stored secret under the new password in one transaction; on failure
  // nothing changes and the old password still works. Saves of secrets wait meanwhile.
  core::Status ChangeMasterPassword(const std::string& old_password,
                                    const std::string& new_password);

  // Registers "VaultBind.<Operation>" for every operation above.
  void Register(bridge::Registry& r);

 private:
  vault::Vault& vault_;
};

}  // namespace bindings
