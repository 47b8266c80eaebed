#pragma once
// The store adapters of the session manager: a saved host's record, its decrypted secrets and
// its trusted host key, read from the database and the vault. They keep no state of their own
// and are safe from any thread.
#include <string>

#include "ai/host_policy.h"
#include "connection/providers.h"
#include "vault/vault.h"

namespace app {

// Secrets through the vault: a locked vault fails every call, also for a host whose stored
// fields are all empty; a host without a credentials row fails with "获取凭据失败: …".
class dbCredentialProvider final : public connection::CredentialProvider {
 public:
  explicit dbCredentialProvider(vault::Vault& v) : vault_(v) {}
  core::Result<connection::Credentials> GetDecrypted(const std::string& host_id) override;
  core::Result<core::SecretString> KeptPassphrase(const std::string& host_id) override;
  core::Status KeepPassphrase(const std::string& host_id,
                              const core::SecretString& passphrase) override;

 private:
  vault::Vault& vault_;
};

// Trusted fingerprints: Get never fails (nothing stored or a failed read give empty text);
// Save inserts or replaces, returning the database's error.
class dbFingerprintStore final : public connection::FingerprintStore {
 public:
  core::Result<std::string> Get(const std::string& host_id) override;
  core::Status Save(const std::string& host_id, const std::string& fingerprint) override;
};

// Saved hosts by id ("获取主机失败: …").
class dbHostProvider final : public connection::HostProvider {
 public:
  core::Result<connection::Host> GetHost(const std::string& host_id) override;
};

// The AI policy of saved hosts for the host policy gate: a missing host has none; a failed
// read is returned as it is (the gate refuses then).
class dbHostPolicyReader final : public ai::HostPolicyReader {
 public:
  core::Result<std::optional<std::string>> AiPolicy(const std::string& host_id) override;
};

}  // namespace app
