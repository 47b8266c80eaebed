#include "platform/sys_time.h"

#include <ctime>

namespace platform::sys {

CivilTime LocalTime(std::time_t t) {
  CivilTime c;
  localtime_r(&t, &c.tm);
  c.utc_offset = c.tm.tm_gmtoff;
  // The abbreviation through strftime, not tm_zone: tm_zone points into the C library's zone
  // strings, which another thread's first localtime_r may still be writing.
  char zone[64];
  if (std::strftime(zone, sizeof zone, "%Z", &c.tm) > 0) c.zone = zone;
  return c;
}

CivilTime UtcTime(std::time_t t) {
  CivilTime c;
  gmtime_r(&t, &c.tm);
  c.zone = "UTC";
  return c;
}

}  // namespace platform::sys
