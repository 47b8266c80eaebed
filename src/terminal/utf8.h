#pragma once
// UTF-8 boundaries of terminal output.
#include <cstddef>
#include <string_view>

namespace terminal {

// Length of the incomplete UTF-8 sequence at the end of s (0..3): the bytes of a character
// whose remaining bytes have not arrived yet. Invalid bytes are not held back.
inline size_t Utf8IncompleteTail(std::string_view s) {
  size_t n = s.size();
  for (size_t i = 1; i <= 3 && i <= n; ++i) {
    unsigned char b = static_cast<unsigned char>(s[n - i]);
    if ((b & 0xC0) == 0x80) continue;  // continuation byte: look further back
    if (b < 0xC0 || b >= 0xF8) return 0;  // ASCII or invalid lead: nothing to hold
    size_t need = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : 2;
    return need > i ? i : 0;
  }
  return 0;
}

}  // namespace terminal
