#include "platform/sys_memory.h"

#include <openssl/crypto.h>

namespace platform::sys {

// OpenSSL's cleanse writes through a volatile function pointer: no optimiser removes it.
void SecureZero(void* p, size_t n) {
  if (p && n) OPENSSL_cleanse(p, n);
}

bool ConstantTimeEqual(const void* a, const void* b, size_t n) {
  return n == 0 || CRYPTO_memcmp(a, b, n) == 0;
}

}  // namespace platform::sys
