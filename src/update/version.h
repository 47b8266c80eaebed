#pragma once
// Release versions: three dot-separated decimal numbers with an optional leading "v".
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.h"

namespace update {

// "not semver: %s" (the text after the "v") unless exactly three parts of decimal digits.
core::Result<std::array<uint64_t, 3>> ParseSemver(std::string_view v);

// Whether candidate is newer than current: any parseable candidate beats an unparseable
// current; an unparseable candidate never counts.
bool HasUpdate(std::string_view current, std::string_view candidate);

// The architecture this program was built for, as Debian names it ("amd64", "arm64", ...):
// what the update check asks for and the about page shows.
constexpr const char* TargetArch() {
#if defined(__x86_64__)
  return "amd64";
#elif defined(__aarch64__)
  return "arm64";
#elif defined(__i386__)
  return "386";
#elif defined(__arm__)
  return "arm";
#else
  return "unknown";
#endif
}

// Space, "?", "&", "=" and "/" percent-encoded; everything else unchanged.
std::string UrlEncode(std::string_view s);

}  // namespace update
