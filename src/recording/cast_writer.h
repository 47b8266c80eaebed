#pragma once
// The lines of an asciicast v3 file: a header object, then one JSON array per event with the
// seconds since the previous event ("interval" times), the event's code and its data:
// "o" output, "r" resize ("COLSxROWS"), "x" exit (the exit status as text).
#include <cstdint>
#include <istream>
#include <ostream>
#include <string>
#include <string_view>

#include "core/error.h"

namespace recording {

inline constexpr const char* kTermType = "xterm-256color";

struct CastHeader {
  int cols = 80;
  int rows = 24;
  int64_t timestamp = 0;  // Unix seconds at the start
  std::string title;
};

// The header line, newline included: {"version":3,"term":{"cols":…,"rows":…,"type":…},
// "timestamp":…,"title":…,"input":false}.
std::string HeaderLine(const CastHeader& h);

// One event line, newline included; the interval has microsecond precision and is never
// negative. Invalid UTF-8 in data becomes U+FFFD (each maximal ill-formed part, as
// core::Utf8Sanitize does). The data is a JSON string: '"', '\\' and control characters
// escaped (\b \t \n \f \r, else \u00xx), everything else, DEL included, as it is.
std::string EventLine(double interval, char code, std::string_view data);
// The same line appended to `out`: one pass over data, runs of bytes that need no escaping
// copied whole, nothing allocated but out's growth.
void AppendEventLine(std::string& out, double interval, char code, std::string_view data);

// Rewrites an asciicast v3 text into v2 for older players: the header's "term" becomes "width"
// and "height", and each event's interval becomes the time since the start. Lines are read one
// at a time from `in` and written to `out` as they are converted. "录像格式无效（第 N 行）" for a
// line that is not a v3 header or event (a line longer than 16 MiB included).
core::Status ConvertV3ToV2(std::istream& in, std::ostream& out);

}  // namespace recording
