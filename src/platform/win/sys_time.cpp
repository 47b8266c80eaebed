#include "platform/sys_time.h"

namespace platform::sys {

CivilTime LocalTime(std::time_t t) {
  CivilTime c;
  localtime_s(&c.tm, &t);
  // The offset is what the local fields say beyond UTC; Windows has no zone abbreviation of the
  // POSIX kind, so the zone stays empty and callers show the offset.
  std::tm copy = c.tm;
  c.utc_offset = static_cast<long>(_mkgmtime(&copy) - t);
  return c;
}

CivilTime UtcTime(std::time_t t) {
  CivilTime c;
  gmtime_s(&c.tm, &t);
  c.zone = "UTC";
  return c;
}

}  // namespace platform::sys
