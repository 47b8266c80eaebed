/*
 * Fills buffers from OpenSSL's random generator.
 */
#include "platform/sys_random.h"

#include <openssl/rand.h>

#include <climits>

namespace platform::sys {

bool FillRandom(void* out, size_t n) {
  auto* p = static_cast<unsigned char*>(out);
  while (n > 0) {
    // RAND_bytes takes an int count, so larger requests are filled in INT_MAX pieces.
    int chunk = n > INT_MAX ? INT_MAX : static_cast<int>(n);
    if (RAND_bytes(p, chunk) != 1) return false;
    p += chunk;
    n -= static_cast<size_t>(chunk);
  }
  return true;
}

}  // namespace platform::sys
