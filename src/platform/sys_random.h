#pragma once
// The system's cryptographic random source. A seam below core: POSIX (OpenSSL's generator) in
// posix/sys_random.cpp, Windows in win/sys_random.cpp.
#include <cstddef>

namespace platform::sys {

// Fills out with n random bytes; false when the source failed.
bool FillRandom(void* out, size_t n);

}  // namespace platform::sys
