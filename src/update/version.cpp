/*
 * Parses "v"-prefixed or bare release versions into three numbers, compares two of them, and
 * percent-encodes the few characters a query value must not carry raw.
 */
#include "update/version.h"

#include <fmt/format.h>

#include <charconv>

#include "core/json_bounded.h"

namespace update {

core::Result<std::array<uint64_t, 3>> ParseSemver(std::string_view v) {
  if (!v.empty() && v.front() == 'v') v.remove_prefix(1);
  auto bad = [&] {
    return core::Fail(
        fmt::format("not semver: {}", core::Utf8Sanitize(core::Utf8CutPrefix(v, 64))));
  };
  std::array<uint64_t, 3> out{};
  size_t part = 0, b = 0;
  while (true) {
    size_t dot = part < 2 ? v.find('.', b) : std::string_view::npos;
    std::string_view p = v.substr(b, dot == std::string_view::npos ? v.size() - b : dot - b);
    if (p.empty() || p.front() < '0' || p.front() > '9') return bad();
    auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), out[part]);
    // Catches overflow past 64 bits and trailing non-digits.
    if (ec != std::errc() || end != p.data() + p.size()) return bad();
    if (dot == std::string_view::npos) break;
    b = dot + 1;
    ++part;
  }
  // "1.2" stops after the second part and fails here.
  if (part != 2) return bad();
  return out;
}

bool HasUpdate(std::string_view current, std::string_view candidate) {
  auto cur = ParseSemver(current);
  auto cand = ParseSemver(candidate);
  if (!cand) return false;
  if (!cur) return true;
  // Array comparison is element by element, so 1.10.0 beats 1.9.5 because 10 > 9.
  return *cand > *cur;
}

std::string UrlEncode(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case ' ':
        out += "%20";
        break;
      case '?':
        out += "%3F";
        break;
      case '&':
        out += "%26";
        break;
      case '=':
        out += "%3D";
        break;
      case '/':
        out += "%2F";
        break;
      default:
        out += c;
    }
  }
  return out;
}

}  // namespace update
