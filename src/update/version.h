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

// Space, "?", "&", "=" and "/" percent-encoded; everything else unchanged.
std::string UrlEncode(std::string_view s);

}  // namespace update
