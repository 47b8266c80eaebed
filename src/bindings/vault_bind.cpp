#include "bindings/vault_bind.h"

#include "bridge/registry.h"
#include "core/secret.h"
#include "store/database.h"
#include "store/rekey.h"
#include "store/settings_repo.h"
#include "vault/key.h"

namespace bindings {

namespace {
constexpr size_t kMinPasswordBytes = 8;
constexpr const char* kHashKey = "master_hash";
constexpr const char* kSaltKey = "master_salt";
}  // namespace

bool VaultBind::IsFirstRun() { return !store::GetSetting(kHashKey).has_value(); }

core::Status VaultBind::SetupMasterPassword(std::string_view password) {
  if (password.size() < kMinPasswordBytes) return core::Fail("主密码至少 8 位");
  auto made = vault::DeriveNewKey(password);
  if (!made) return std::unexpected(made.error());

  auto db = store::Handle();
  if (!db) return std::unexpected(db.error());
  auto tx = (*db)->Begin();
  if (!tx) return std::unexpected(tx.error());
  // A second set-up would orphan every stored secret: only a change may replace the password.
  auto exists = (*tx)->Exists("SELECT 1 FROM settings WHERE key = ?", {std::string(kHashKey)});
  if (!exists) return std::unexpected(exists.error());
  if (*exists) return core::Fail("已设置主密码，请使用修改主密码");
  if (auto s = store::SetSetting(**tx, kHashKey, made->check.verifier); !s) return s;
  if (auto s = store::SetSetting(**tx, kSaltKey, made->check.salt); !s) return s;
  if (auto s = tx->Commit(); !s) return s;

  vault_.Unlock(std::move(made->key));
  return core::Ok();
}

std::optional<vault::SecretBytes> VaultBind::CheckPassword(std::string_view password,
                                                           const std::string& hash,
                                                           const std::string& salt) {
  vault::UnlockThrottle::Attempt attempt(throttle_);
  // No lock is held here: other vault operations go on while this caller waits, and the
  // wait ends with the application.
  if (attempt.Wait().count() > 0 && bridge::CurrentCallContext().WaitFor(attempt.Wait())) {
    return std::nullopt;
  }
  auto key = vault::VerifyAndDeriveKey(password, hash, salt);
  if (key) attempt.Succeeded();
  return key;
}

core::Result<bool> VaultBind::Unlock(std::string_view password) {
  auto hash = store::GetSetting(kHashKey);
  if (!hash) return core::Fail("尚未设置主密码");
  auto salt = store::GetSetting(kSaltKey);
  auto key = CheckPassword(password, *hash, salt ? *salt : std::string());
  if (!key) return false;
  std::string verifier = vault::Verifier(*key);

  // Under the vault's write side, so a password change cannot commit between the check
  // above and the key taking effect.
  bool stale = false;
  auto s = vault_.Replace(std::move(*key), [&]() -> core::Status {
    auto now = store::GetSetting(kHashKey);
    if (!now || *now != *hash) {
      stale = true;  // changed meanwhile: this password is no longer the master password
      return core::Fail("主密码已被修改");
    }
    if (*hash != verifier) {
      // The earlier form: store the verifier; a failure leaves it for the next unlock.
      (void)store::ReplaceSettingIf(kHashKey, *hash, verifier);
    }
    return core::Ok();
  });
  if (!s) {
    if (stale) return false;
    return std::unexpected(s.error());
  }
  return true;
}

void VaultBind::Lock() { vault_.Lock(); }

bool VaultBind::IsLocked() { return vault_.IsLocked(); }

core::Status VaultBind::ChangeMasterPassword(std::string_view old_password,
                                             std::string_view new_password) {
  if (new_password.size() < kMinPasswordBytes) return core::Fail("新主密码至少 8 位");
  auto hash = store::GetSetting(kHashKey);
  if (!hash) return core::Fail("尚未设置主密码");
  auto salt = store::GetSetting(kSaltKey);
  auto old_key = CheckPassword(old_password, *hash, salt ? *salt : std::string());
  if (!old_key) return core::Fail("旧主密码错误");
  auto made = vault::DeriveNewKey(new_password);
  if (!made) return std::unexpected(made.error());

  const vault::SecretBytes& new_key = made->key;
  vault::SecretBytes key_for_vault = made->key.Clone();
  bool raced = false;
  auto s = vault_.Replace(std::move(key_for_vault), [&]() -> core::Status {
    // Another change may have committed while the keys were derived.
    auto now = store::GetSetting(kHashKey);
    if (!now || *now != *hash) {
      raced = true;
      return core::Fail("旧主密码错误");
    }
    return store::RekeyVault(made->check.verifier, made->check.salt,
                             [&](const std::string& envelope) {
                               return vault::Rewrap(*old_key, new_key, envelope);
                             });
  });
  if (!s) {
    if (raced) return s;
    return core::FailWrap("重新加密已保存的凭据失败，主密码未修改", s.error());
  }
  return core::Ok();
}

namespace {
// Moves a password decoded from a call into wiped storage and wipes the decoded copy.
core::SecretString TakePassword(std::string& decoded) { return core::SecretString::Take(decoded); }
}  // namespace

void VaultBind::Register(bridge::Registry& r) {
  r.Add("VaultBind.IsFirstRun", [this]() { return IsFirstRun(); });
  r.Add("VaultBind.SetupMasterPassword", [this](std::string password) {
    auto secret = TakePassword(password);
    return SetupMasterPassword(secret.View());
  });
  r.Add("VaultBind.Unlock", [this](std::string password) {
    auto secret = TakePassword(password);
    return Unlock(secret.View());
  });
  r.Add("VaultBind.Lock", [this]() { Lock(); });
  r.Add("VaultBind.IsLocked", [this]() { return IsLocked(); });
  r.Add("VaultBind.ChangeMasterPassword",
        [this](std::string old_password, std::string new_password) {
          auto old_secret = TakePassword(old_password);
          auto new_secret = TakePassword(new_password);
          return ChangeMasterPassword(old_secret.View(), new_secret.View());
        });
}

}  // namespace bindings
