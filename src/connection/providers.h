#pragma once
// What the session manager needs from the store, as interfaces (implemented by the store
// adapters in app), and the handle of an SSH connection held per session.
#include <memory>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/secret.h"
#include "store/host.h"

namespace ssh {
class SshConnection;
}

namespace connection {

// The saved host a session belongs to; local sessions carry {"local", "Local", "local"}
// with every other field empty.
using Host = store::Host;

// A host's decrypted secrets: wiped when dropped, copied only through Clone().
struct Credentials {
  Credentials() = default;
  Credentials(std::string_view password_text, std::string_view private_key_text,
              std::string_view passphrase_text)
      : password(password_text), private_key(private_key_text), passphrase(passphrase_text) {}
  Credentials Clone() const {
    Credentials c;
    c.password = password.Clone();
    c.private_key = private_key.Clone();
    c.passphrase = passphrase.Clone();
    return c;
  }

  core::SecretString password;
  core::SecretString private_key;
  core::SecretString passphrase;
};

class CredentialProvider {
 public:
  virtual ~CredentialProvider() = default;
  // The host's decrypted password, private key and passphrase.
  virtual core::Result<Credentials> GetDecrypted(const std::string& host_id) = 0;
  // An "agent" host's kept key passphrase (the user ticked "remember"): empty when none is
  // kept. Fails when nothing can be kept either (a locked vault); the login then neither
  // tries one nor offers to remember.
  virtual core::Result<core::SecretString> KeptPassphrase(const std::string& host_id) = 0;
  // Keeps (replaces) it, encrypted; the host's other secrets stay as they are.
  virtual core::Status KeepPassphrase(const std::string& host_id,
                                      const core::SecretString& passphrase) = 0;
};

class FingerprintStore {
 public:
  virtual ~FingerprintStore() = default;
  // The trusted fingerprint; empty when there is none.
  virtual core::Result<std::string> Get(const std::string& host_id) = 0;
  virtual core::Status Save(const std::string& host_id, const std::string& fingerprint) = 0;
};

class HostProvider {
 public:
  virtual ~HostProvider() = default;
  virtual core::Result<Host> GetHost(const std::string& host_id) = 0;
};

// The SSH connection of an SSH session, as far as the session manager is concerned.
class SshClient {
 public:
  virtual ~SshClient() = default;
  virtual void Close() = 0;
  // The connection itself, for channels of its own (commands, SFTP, metrics); null for
  // clients that stand in for one.
  virtual std::shared_ptr<ssh::SshConnection> Connection() const { return nullptr; }
};

}  // namespace connection
