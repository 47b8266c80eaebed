#pragma once
// VaultBind: the master password's set-up, unlocking, locking and change, for the page.
#include <optional>
#include <string>
#include <string_view>

#include "bridge/registry.h"
#include "core/error.h"
#include "vault/unlock_throttle.h"
#include "vault/vault.h"

namespace bindings {

class VaultBind {
 public:
  // v is the process-wide vault; it must outlive this service. throttle sets how failed
  // password checks slow down the next ones (tests shorten the waits).
  explicit VaultBind(vault::Vault& v, const vault::UnlockThrottle::Options& throttle = {})
      : vault_(v), throttle_(throttle) {}

  // True while no master password has been set up (master_hash cannot be read).
  bool IsFirstRun();
  // First set-up: "主密码至少 8 位" under 8 bytes; refused when a master password exists.
  // Stores master_hash and master_salt together and unlocks the vault.
  core::Status SetupMasterPassword(std::string_view password);
  // True and unlocked for the right password; false (no error) for a wrong one; an error
  // only when no master password exists. An earlier-form master_hash is upgraded. After
  // three failed checks in a row each further check first waits (growing, capped at a few
  // seconds; a success starts over), holding no lock meanwhile.
  core::Result<bool> Unlock(std::string_view password);
  void Lock();
  bool IsLocked();
  // Re-encrypts every stored secret under the new password in one transaction; on failure
  // nothing changes and the old password still works. Saves of secrets wait meanwhile. The
  // old password's check is slowed down like Unlock's.
  core::Status ChangeMasterPassword(std::string_view old_password, std::string_view new_password);

  // Registers "VaultBind.<Operation>" for every operation above; the passwords decoded from
  // a call are wiped once the operation returns.
  void Register(bridge::Registry& r);

 private:
  // The stored verifier's key for password, through the throttle; none for a wrong password.
  std::optional<vault::SecretBytes> CheckPassword(std::string_view password,
                                                  const std::string& hash,
                                                  const std::string& salt);

  vault::Vault& vault_;
  vault::UnlockThrottle throttle_;
};

}  // namespace bindings
