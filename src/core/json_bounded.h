#pragma once
// JSON from outside the process: parsing with a bound on nesting, dumping that never throws,
// and the UTF-8 helpers that keep texts crossing the bridge valid.
//
// ParseJson counts the nesting of arrays and objects in one linear pass over the text before
// nlohmann builds anything, so a deeply nested body is refused in time proportional to its
// length and never reaches the recursive parts of the library (copy, comparison, dump).
#include <cstddef>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "core/error.h"

namespace core {

inline constexpr size_t kMaxJsonDepth = 64;

// Parses text as one JSON value. Refused: nesting deeper than max_depth ("JSON 嵌套过深:
// 上限 64 层"), and anything nlohmann refuses (its message, made valid UTF-8).
Result<nlohmann::json> ParseJson(std::string_view text, size_t max_depth = kMaxJsonDepth);

// The compact text of j. Invalid UTF-8 in strings becomes U+FFFD; never throws.
std::string DumpJson(const nlohmann::json& j);

// Length of the well-formed UTF-8 character at the start of s (non-empty), or 0 when s does
// not start with one; ill_len receives how many bytes form the maximal ill-formed subpart then
// (>= 1), each of which Utf8Sanitize turns into one U+FFFD.
size_t Utf8CharLen(std::string_view s, size_t& ill_len);

// s with every ill-formed UTF-8 sequence replaced by U+FFFD (one per maximal ill-formed
// subpart, as Unicode recommends). Valid input comes back unchanged.
std::string Utf8Sanitize(std::string_view s);

// The longest prefix of s of at most max_bytes bytes that does not cut a character in two.
std::string_view Utf8CutPrefix(std::string_view s, size_t max_bytes);

}  // namespace core
