#pragma once
// The lines of an asciicast v3 file: a header object, then one JSON array per event with the
// seconds since the previous event ("interval" times), the event's code and its data:
// "o" output, "r" resize ("COLSxROWS"), "x" exit (the exit status as text).
#include <cstdint>
#include <string>
#include <string_view>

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
// negative. Invalid UTF-8 in data becomes U+FFFD.
std::string EventLine(double interval, char code, std::string_view data);

}  // namespace recording
