/*
 * Wiping of key bytes: each assignment clears the old contents with OPENSSL_cleanse before taking
 * the new ones.
 */
#include "vault/secret.h"

#include <openssl/crypto.h>

namespace vault {

void SecretBytes::Wipe() {
  if (!b_.empty()) OPENSSL_cleanse(b_.data(), b_.size());
  b_.clear();
}

SecretBytes& SecretBytes::operator=(const SecretBytes& o) {
  if (this != &o) {
    Wipe();
    b_ = o.b_;
  }
  return *this;
}

// The moved-from object is left empty, holding no copy.
SecretBytes& SecretBytes::operator=(SecretBytes&& o) noexcept {
  if (this != &o) {
    Wipe();
    b_ = std::move(o.b_);
    o.b_.clear();
  }
  return *this;
}

}  // namespace vault
