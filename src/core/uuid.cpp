#include "core/uuid.h"

#include <fmt/format.h>

#include <cstdlib>

#include "platform/sys_random.h"

namespace core {

std::string RandomBytes(size_t n) {
  std::string out(n, '\0');
  if (n > 0 && !platform::sys::FillRandom(out.data(), n)) {
    // The system's random source failing is not something the program can carry on from.
    std::abort();
  }
  return out;
}

std::string NewUuid() {
  std::string b = RandomBytes(16);
  b[6] = static_cast<char>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<char>((b[8] & 0x3f) | 0x80);
  std::string out;
  out.reserve(36);
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += fmt::format("{:02x}", static_cast<unsigned char>(b[i]));
  }
  return out;
}

}  // namespace core
