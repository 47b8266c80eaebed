#pragma once
// All the time texts of the program in one place.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace core {

using SysTime = std::chrono::system_clock::time_point;

SysTime Now();
int64_t UnixNanos(SysTime t);
// RFC 3339 in local time with zone offset ("Z" for UTC): fraction digits 0..9. With trim,
// trailing zeros of the fraction are dropped (and the dot when nothing is left).
std::string FormatRfc3339(SysTime t, int fraction_digits, bool trim = false);
// Towards the UI: nanoseconds, trailing zeros trimmed.
inline std::string Rfc3339Nano(SysTime t) { return FormatRfc3339(t, 9, true); }
// Log records: milliseconds, always three digits.
inline std::string Rfc3339Milli(SysTime t) { return FormatRfc3339(t, 3, false); }
// Parses RFC 3339 ("T" or " " separator, optional fraction, "Z" or ±hh:mm).
std::optional<SysTime> ParseRfc3339(std::string_view text);

// The two forms of DATETIME columns in the database.
// Written from the program's clock: local time, fraction with trailing zeros dropped, offset
// and zone abbreviation: "2024-05-01 14:03:07.25 +0800 CST".
std::string FormatStoredTime(SysTime t);
// What SQLite writes for CURRENT_TIMESTAMP: UTC to the second, no zone: "2024-05-01 06:03:07".
std::string FormatSqliteTime(SysTime t);
// Reads both stored forms (a trailing "m=..." field is ignored) and SQLite's other date-time
// texts ("YYYY-MM-DD", "YYYY-MM-DD HH:MM[:SS[.fff]]", "T" separator, "Z" or +hh:mm); a text
// without a zone is UTC.
std::optional<SysTime> ParseStoredTime(std::string_view text);

}  // namespace core
