#pragma once
// Handling secrets in memory. A seam below core: POSIX (OpenSSL) in posix/sys_memory.cpp,
// Windows in win/sys_memory.cpp.
#include <cstddef>

namespace platform::sys {

// Overwrites n bytes at p with zeros in a way no optimiser removes.
void SecureZero(void* p, size_t n);
// Compares n bytes in time that depends on n only; true when equal.
bool ConstantTimeEqual(const void* a, const void* b, size_t n);

}  // namespace platform::sys
