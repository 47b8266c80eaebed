#include "platform/sys_time.h"

namespace platform::sys {

CivilTime LocalTime(std::time_t t) {
  CivilTime c;
  localtime_r(&t, &c.tm);
  c.utc_offset = c.tm.tm_gmtoff;
  if (c.tm.tm_zone) c.zone = c.tm.tm_zone;
  return c;
}

CivilTime UtcTime(std::time_t t) {
  CivilTime c;
  gmtime_r(&t, &c.tm);
  c.zone = "UTC";
  return c;
}

}  // namespace platform::sys
