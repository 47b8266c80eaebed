/*
 * Converts between system_clock time points and the program's time texts: RFC 3339 in local time,
 * the database's stored form with offset and zone abbreviation, and SQLite's UTC form. Formatting
 * splits nanoseconds since the epoch into floored seconds and a fraction in 0..999999999, takes
 * the civil fields from platform::sys, and writes them with fmt. Parsing reads fixed positions
 * with Digits, builds the instant from chrono civil days, subtracts the zone offset and adds the
 * fraction last.
 */
#include "core/time_text.h"

#include <fmt/format.h>

#include <ctime>

#include "platform/sys_time.h"

namespace core {

SysTime Now() { return std::chrono::system_clock::now(); }

int64_t UnixNanos(SysTime t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

std::string FormatRfc3339(SysTime t, int fraction_digits, bool trim) {
  int64_t ns = UnixNanos(t);
  // Floor division, so the fraction is never negative: ns = -1 gives secs = (-1 - 999999999) /
  // 1000000000 = -1 and frac = 999999999, one nanosecond before the epoch.
  int64_t secs = ns >= 0 ? ns / 1000000000 : (ns - 999999999) / 1000000000;
  int64_t frac = ns - secs * 1000000000;
  const platform::sys::CivilTime civil = platform::sys::LocalTime(static_cast<time_t>(secs));
  const struct tm& tmv = civil.tm;
  std::string out = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", tmv.tm_year + 1900,
                                tmv.tm_mon + 1, tmv.tm_mday, tmv.tm_hour, tmv.tm_min, tmv.tm_sec);
  if (fraction_digits > 0) {
    // Padded to nine digits, then cut, not rounded: frac 250000000 with 3 digits gives "250", and
    // 999999999 with 3 gives "999".
    std::string f = fmt::format("{:09d}", frac).substr(0, static_cast<size_t>(fraction_digits));
    // "250000000" at 9 digits trims to "25"; a whole second trims to nothing, and then no dot is
    // written.
    if (trim) {
      while (!f.empty() && f.back() == '0') f.pop_back();
    }
    if (!f.empty()) out += "." + f;
  }
  long off = civil.utc_offset;
  // Any zone whose offset is zero at that instant prints "Z", not "+00:00".
  if (off == 0) {
    out += "Z";
  } else {
    char sign = off < 0 ? '-' : '+';
    if (off < 0) off = -off;
    // The offset is in seconds: 19800 prints "+05:30", -3600 prints "-01:00"; leftover seconds of
    // an offset are dropped.
    out += fmt::format("{}{:02d}:{:02d}", sign, off / 3600, (off % 3600) / 60);
  }
  return out;
}

namespace {
// Reads exactly n ASCII digits at pos; on a short text or any other character it answers false and
// leaves out untouched.
bool Digits(std::string_view s, size_t pos, size_t n, int& out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (size_t i = 0; i < n; ++i) {
    char c = s[pos + i];
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  out = v;
  return true;
}
}  // namespace

std::optional<SysTime> ParseRfc3339(std::string_view s) {
  int Y, M, D, h, m, sec;
  // Digits checks its own bounds; the size check then comes before every direct index, so s[4]
  // through s[16] are only read once at least 19 characters exist.
  if (!Digits(s, 0, 4, Y) || s.size() < 19 || s[4] != '-' || !Digits(s, 5, 2, M) || s[7] != '-' ||
      !Digits(s, 8, 2, D) || (s[10] != 'T' && s[10] != 't' && s[10] != ' ') ||
      !Digits(s, 11, 2, h) || s[13] != ':' || !Digits(s, 14, 2, m) || s[16] != ':' ||
      !Digits(s, 17, 2, sec)) {
    return std::nullopt;
  }
  // A second of 60 passes and, added as seconds, lands on the first second of the next minute.
  if (M < 1 || M > 12 || D < 1 || D > 31 || h > 23 || m > 59 || sec > 60) return std::nullopt;
  size_t pos = 19;
  int64_t nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    int digits = 0;
    // Digits past the ninth are consumed but ignored, so the fraction is truncated to nanoseconds.
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      if (digits < 9) {
        nanos = nanos * 10 + (s[pos] - '0');
        ++digits;
      }
      ++pos;
    }
    if (digits == 0) return std::nullopt;
    // Scales a short fraction to nanoseconds: ".25" reads 25 with 2 digits and becomes 250000000.
    for (int i = digits; i < 9; ++i) nanos *= 10;
  }
  int64_t offset = 0;
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int oh, om;
    // Only the "±hh:mm" form is taken here; the size test guards the read of the colon.
    if (!Digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' ||
        !Digits(s, pos + 4, 2, om)) {
      return std::nullopt;
    }
    // "-05:30" gives -19800; subtracting it below turns a local 10:00 into 15:30 UTC.
    offset = (oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return std::nullopt;
  }
  if (pos != s.size()) return std::nullopt;
  using namespace std::chrono;
  auto days = sys_days(
      year_month_day(year(Y), month(static_cast<unsigned>(M)), day(static_cast<unsigned>(D))));
  auto t = days + hours(h) + minutes(m) + seconds(sec) - seconds(offset);
  // The fraction goes in last; duration_cast truncates it if the clock's tick is coarser than a
  // nanosecond.
  return SysTime(duration_cast<system_clock::duration>(t.time_since_epoch() + nanoseconds(nanos)));
}

}  // namespace core

namespace core {

namespace {
struct Civil {
  struct tm tmv {};
  long utc_offset = 0;
  std::string zone;
  int64_t frac = 0;  // nanoseconds
};
// Same floored split as FormatRfc3339, with the civil fields taken in local time or UTC as asked.
Civil Split(SysTime t, bool local) {
  int64_t ns = UnixNanos(t);
  int64_t secs = ns >= 0 ? ns / 1000000000 : (ns - 999999999) / 1000000000;
  Civil c;
  c.frac = ns - secs * 1000000000;
  const time_t tt = static_cast<time_t>(secs);
  platform::sys::CivilTime civil =
      local ? platform::sys::LocalTime(tt) : platform::sys::UtcTime(tt);
  c.tmv = civil.tm;
  c.utc_offset = civil.utc_offset;
  c.zone = std::move(civil.zone);
  return c;
}
std::string DateTime(const struct tm& t) {
  return fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}", t.tm_year + 1900, t.tm_mon + 1,
                     t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
}
}  // namespace

std::string FormatStoredTime(SysTime t) {
  Civil c = Split(t, true);
  std::string out = DateTime(c.tmv);
  if (c.frac != 0) {
    std::string f = fmt::format("{:09d}", c.frac);
    while (f.back() == '0') f.pop_back();
    out += "." + f;
  }
  long off = c.utc_offset;
  char sign = off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  // Unlike FormatRfc3339, a zero offset is written out as "+0000".
  out += fmt::format(" {}{:02d}{:02d}", sign, off / 3600, (off % 3600) / 60);
  std::string zone = c.zone;
  // Without an abbreviation from the platform, the offset text stands in its place, so the text
  // always has four space-separated fields.
  if (zone.empty()) zone = fmt::format("{}{:02d}{:02d}", sign, off / 3600, (off % 3600) / 60);
  return out + " " + zone;
}

// UTC with the fraction dropped, matching what the header gives for CURRENT_TIMESTAMP.
std::string FormatSqliteTime(SysTime t) { return DateTime(Split(t, false).tmv); }

std::optional<SysTime> ParseStoredTime(std::string_view s) {
  // A process-relative clock reading may follow the zone: cut it off.
  if (size_t m = s.find(" m="); m != std::string_view::npos) s = s.substr(0, m);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  int Y, M, D, h = 0, mi = 0, sec = 0;
  // A bare "YYYY-MM-DD" skips the block below and reads as UTC midnight.
  if (s.size() < 10 || !Digits(s, 0, 4, Y) || s[4] != '-' || !Digits(s, 5, 2, M) || s[7] != '-' ||
      !Digits(s, 8, 2, D)) {
    return std::nullopt;
  }
  size_t pos = 10;
  int64_t nanos = 0;
  int64_t offset = 0;
  if (pos < s.size()) {
    // A time part needs at least HH:MM; seconds and fraction are optional in turn.
    if ((s[pos] != ' ' && s[pos] != 'T' && s[pos] != 't') || !Digits(s, pos + 1, 2, h) ||
        pos + 3 >= s.size() || s[pos + 3] != ':' || !Digits(s, pos + 4, 2, mi)) {
      return std::nullopt;
    }
    pos += 6;
    if (pos < s.size() && s[pos] == ':') {
      if (!Digits(s, pos + 1, 2, sec)) return std::nullopt;
      pos += 3;
      if (pos < s.size() && s[pos] == '.') {
        ++pos;
        int digits = 0;
        while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
          if (digits < 9) {
            nanos = nanos * 10 + (s[pos] - '0');
            ++digits;
          }
          ++pos;
        }
        if (digits == 0) return std::nullopt;
        for (int i = digits; i < 9; ++i) nanos *= 10;
      }
    }
    // Zone: "Z", "+hh:mm", "+hhmm", or the stored form's " +hhmm ABBR".
    bool spaced = pos < s.size() && s[pos] == ' ';
    if (spaced) ++pos;
    // A "Z" is taken only right after the time; after a space only a signed offset may follow.
    if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z') && !spaced) {
      ++pos;
    } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
      int oh, om;
      size_t mpos = pos + 3;
      if (!Digits(s, pos + 1, 2, oh)) return std::nullopt;
      // The colon is optional: "+0800" and "+08:00" both read as 28800 seconds.
      if (mpos < s.size() && s[mpos] == ':') ++mpos;
      if (!Digits(s, mpos, 2, om) || oh > 23 || om > 59) return std::nullopt;
      offset = (oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1);
      pos = mpos + 2;
      if (spaced && pos < s.size() && s[pos] == ' ') {
        // The zone's abbreviation: informative only, the offset decides.
        pos = s.find(' ', pos + 1);
        if (pos == std::string_view::npos) pos = s.size();
      }
    } else if (spaced) {
      return std::nullopt;
    }
    if (pos != s.size()) return std::nullopt;
  }
  if (M < 1 || M > 12 || D < 1 || D > 31 || h > 23 || mi > 59 || sec > 60) return std::nullopt;
  using namespace std::chrono;
  year_month_day ymd{year(Y), month(static_cast<unsigned>(M)), day(static_cast<unsigned>(D))};
  // ok() refuses days the month does not have, such as 2023-02-29.
  if (!ymd.ok()) return std::nullopt;
  auto t = sys_days(ymd) + hours(h) + minutes(mi) + seconds(sec) - seconds(offset);
  return SysTime(duration_cast<system_clock::duration>(t.time_since_epoch() + nanoseconds(nanos)));
}

}  // namespace core
