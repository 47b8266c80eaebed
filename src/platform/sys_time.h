#pragma once
// Calendar time as this machine's zone rules give it. Standard types only: a seam below core.
// POSIX in posix/sys_time.cpp, Windows in win/sys_time.cpp.
#include <ctime>
#include <string>

namespace platform::sys {

struct CivilTime {
  std::tm tm{};
  long utc_offset = 0;  // seconds east of UTC
  std::string zone;     // the zone's abbreviation ("CST"); empty when the system has none
};

// t in the local zone.
CivilTime LocalTime(std::time_t t);
// t in UTC (offset 0, zone "UTC").
CivilTime UtcTime(std::time_t t);

}  // namespace platform::sys
