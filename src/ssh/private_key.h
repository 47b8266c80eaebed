#pragma once
// A parsed private key (OpenSSH or PEM; RSA, ECDSA, Ed25519), owned and freed once.
#include <memory>
#include <string_view>

#include <libssh/libssh.h>

#include "core/error.h"

namespace ssh {

class PrivateKey {
 public:
  PrivateKey() = default;
  // Parses the key text; the passphrase is used only when non-empty. An encrypted key without
  // a passphrase fails (nothing ever prompts on a terminal). The error names no secret.
  static core::Result<PrivateKey> Parse(std::string_view text, std::string_view passphrase);

  ssh_key get() const { return key_.get(); }
  explicit operator bool() const { return key_ != nullptr; }

 private:
  struct Free {
    void operator()(ssh_key k) const { ssh_key_free(k); }
  };
  std::shared_ptr<std::remove_pointer_t<ssh_key>> key_;
};

}  // namespace ssh
