#include "core/secret.h"

#include <openssl/crypto.h>

namespace core {

void SecureWipe(void* p, size_t n) {
  // OpenSSL's cleanse writes through a volatile function pointer: no optimiser removes it.
  if (p && n) OPENSSL_cleanse(p, n);
}

void SecureWipe(std::string& s) {
  // The whole capacity: an earlier, longer value may still sit behind size().
  if (s.capacity()) SecureWipe(s.data(), s.capacity());
  s.clear();
}

bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace core
