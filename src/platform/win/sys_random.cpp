/*
 * Fills buffers from the system's preferred generator through BCryptGenRandom.
 */
#include "platform/sys_random.h"

#include <windows.h>
// (after windows.h)
#include <bcrypt.h>

namespace platform::sys {

bool FillRandom(void* out, size_t n) {
  auto* p = static_cast<unsigned char*>(out);
  while (n > 0) {
    // Pieces of at most 2^30 bytes fit the ULONG count; any nonzero status returns false.
    ULONG chunk = n > 0x40000000u ? 0x40000000u : static_cast<ULONG>(n);
    if (BCryptGenRandom(nullptr, p, chunk, BCRYPT_USE_SYSTEM_PREFERRED_RNG) != 0) return false;
    p += chunk;
    n -= chunk;
  }
  return true;
}

}  // namespace platform::sys
