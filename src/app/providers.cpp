#include "app/providers.h"

#include "store/credential_repo.h"
#include "store/errors.h"
#include "store/host_repo.h"

namespace app {

core::Result<connection::Credentials> dbCredentialProvider::GetDecrypted(
    const std::string& host_id) {
  auto row = store::GetCredential(host_id);
  if (!row) return std::unexpected(row.error());
  connection::Credentials out;
  // Decrypted in this order; the first failure is returned and nothing else (what was
  // decrypted before it is wiped as it goes).
  auto password = vault_.Decrypt(row->password);
  if (!password) return std::unexpected(password.error());
  out.password = std::move(*password);
  auto key = vault_.Decrypt(row->private_key);
  if (!key) return std::unexpected(key.error());
  out.private_key = std::move(*key);
  auto passphrase = vault_.Decrypt(row->passphrase);
  if (!passphrase) return std::unexpected(passphrase.error());
  out.passphrase = std::move(*passphrase);
  return out;
}

core::Result<core::SecretString> dbCredentialProvider::KeptPassphrase(const std::string& host_id) {
  if (vault_.IsLocked()) return core::Fail(vault::ErrVaultLocked());
  auto row = store::GetCredential(host_id);
  if (!row) {
    if (core::Is(row.error(), store::ErrNoRows())) return core::SecretString();
    return std::unexpected(row.error());
  }
  return vault_.Decrypt(row->passphrase);
}

core::Status dbCredentialProvider::KeepPassphrase(const std::string& host_id,
                                                  const core::SecretString& passphrase) {
  if (passphrase.empty()) return core::Ok();
  auto enc = vault_.Encrypt(passphrase.View());
  if (!enc) return std::unexpected(enc.error());
  return store::SaveCredential(host_id, "", "", *enc);
}

core::Result<std::string> dbFingerprintStore::Get(const std::string& host_id) {
  // A failed read is an error, never "nothing stored": trusting on a failed read would
  // accept whatever key a server shows.
  return store::ReadKnownHostFingerprint(host_id);
}

core::Status dbFingerprintStore::Save(const std::string& host_id, const std::string& fingerprint) {
  return store::SaveKnownHostFingerprint(host_id, fingerprint);
}

core::Result<connection::Host> dbHostProvider::GetHost(const std::string& host_id) {
  return store::GetHost(host_id);
}

core::Result<std::optional<std::string>> dbHostPolicyReader::AiPolicy(const std::string& host_id) {
  return store::GetHostAIPolicy(host_id);
}

}  // namespace app
