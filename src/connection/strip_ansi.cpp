/*
 * Scans once, copying bytes outside escape sequences and jumping past each sequence that starts at
 * an ESC.
 */
#include "connection/strip_ansi.h"

namespace connection {

std::string stripAnsi(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  const size_t n = s.size();
  while (i < n) {
    if (s[i] != '\x1b' || i + 1 >= n) {
      out.push_back(s[i++]);
      continue;
    }
    char kind = s[i + 1];
    if (kind == '[') {
      size_t j = i + 2;
      while (j < n && !(static_cast<unsigned char>(s[j]) >= 0x40 && static_cast<unsigned char>(s[j]) <= 0x7E)) ++j;
      if (j >= n) break;  // unterminated: drop the rest
      i = j + 1;
    } else if (kind == ']') {
      size_t j = i + 2;
      while (j < n && s[j] != '\x07' && !(s[j] == '\x1b' && j + 1 < n && s[j + 1] == '\\')) ++j;
      if (j >= n) break;
      i = s[j] == '\x07' ? j + 1 : j + 2;
    } else {
      // Any other byte after ESC is dropped together with it.
      i += 2;
    }
  }
  return out;
}

}  // namespace connection
