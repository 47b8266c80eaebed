#include "platform/sys_memory.h"

#include <windows.h>

namespace platform::sys {

void SecureZero(void* p, size_t n) {
  if (p && n) SecureZeroMemory(p, n);
}

bool ConstantTimeEqual(const void* a, const void* b, size_t n) {
  // Every byte is read whatever the earlier ones were; volatile keeps the loop whole.
  const volatile unsigned char* x = static_cast<const unsigned char*>(a);
  const volatile unsigned char* y = static_cast<const unsigned char*>(b);
  unsigned char diff = 0;
  for (size_t i = 0; i < n; ++i) diff = static_cast<unsigned char>(diff | (x[i] ^ y[i]));
  return diff == 0;
}

}  // namespace platform::sys
