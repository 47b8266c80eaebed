#pragma once
// The host-name wildcards of OpenSSH's files (known_hosts host fields, ssh_config Host and
// ProxyJump patterns): '*' any run, '?' one character, letters compared without case.
// Standard library only: the parsers that use it are fuzzed and cross-built alone.
#include <string_view>

namespace connection {

inline char AsciiLower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// Whether s matches the pattern p as a whole. Iterative with one backtrack point: linear in
// practice, bounded by |s|·|p|.
inline bool HostGlobMatch(std::string_view s, std::string_view p) {
  size_t si = 0, pi = 0;
  size_t star = std::string_view::npos, mark = 0;
  while (si < s.size()) {
    if (pi < p.size() &&
        (p[pi] == '?' || (p[pi] != '*' && AsciiLower(p[pi]) == AsciiLower(s[si])))) {
      ++si;
      ++pi;
    } else if (pi < p.size() && p[pi] == '*') {
      star = pi++;
      mark = si;
    } else if (star != std::string_view::npos) {
      pi = star + 1;
      si = ++mark;
    } else {
      return false;
    }
  }
  while (pi < p.size() && p[pi] == '*') ++pi;
  return pi == p.size();
}

}  // namespace connection
