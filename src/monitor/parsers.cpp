/*
 * Turns the marked output of the remote metrics script into numbers. SplitSections cuts the text
 * at each "===NAME===" marker into a map, and Section reads one section back out of it. The Parse
 * functions then pull figures from a section's text through the shared Fields, Lines, Trim and
 * number helpers. Every helper answers 0 or an empty result for text it cannot read, so one broken
 * section leaves the others intact.
 */
#include "monitor/parsers.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <vector>

namespace monitor {
namespace {

// The six ASCII whitespace characters; no locale is consulted.
bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

bool IsWordChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return s;
}

// Runs of whitespace separate fields and no field is ever empty: "  cpu  10 " gives "cpu" and
// "10".
std::vector<std::string_view> Fields(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && IsSpace(s[i])) ++i;
    size_t b = i;
    while (i < s.size() && !IsSpace(s[i])) ++i;
    if (i > b) out.push_back(s.substr(b, i - b));
  }
  return out;
}

// Decimal integers: the whole field, an optional sign (unsigned: "+" only), in range.
template <typename T>
bool ToInt(std::string_view f, T& out) {
  // One leading "+" is dropped by hand because from_chars accepts only "-". The next check then
  // rejects "++5" and a lone "+". For an unsigned T, from_chars also refuses "-", so only "+" is
  // allowed there.
  if (!f.empty() && f.front() == '+') f.remove_prefix(1);
  if (f.empty() || f.front() == '+') return false;
  T v{};
  auto [p, ec] = std::from_chars(f.data(), f.data() + f.size(), v);
  // Trailing text or an out-of-range value fails the whole field and leaves out untouched: "12ab"
  // and a 25-digit number are both rejected.
  if (ec != std::errc() || p != f.data() + f.size()) return false;
  out = v;
  return true;
}

template <typename T>
T IntOrZero(std::string_view f) {
  T v = 0;
  return ToInt(f, v) ? v : 0;
}

// A finite floating-point number written whole; 0 otherwise.
double FloatOrZero(std::string_view f) {
  if (!f.empty() && f.front() == '+') f.remove_prefix(1);
  double v = 0;
  auto [p, ec] = std::from_chars(f.data(), f.data() + f.size(), v);
  // Infinity and NaN count as unreadable, so a snapshot never carries them.
  if (f.empty() || ec != std::errc() || p != f.data() + f.size() || !std::isfinite(v)) return 0;
  return v;
}

// Always returns at least one line: "" gives one empty line, and "a\n" gives "a" and "".
std::vector<std::string_view> Lines(std::string_view s) {
  std::vector<std::string_view> out;
  size_t b = 0;
  while (true) {
    size_t nl = s.find('\n', b);
    if (nl == std::string_view::npos) {
      out.push_back(s.substr(b));
      return out;
    }
    out.push_back(s.substr(b, nl - b));
    b = nl + 1;
  }
}

}  // namespace

Sections SplitSections(std::string_view output) {
  struct Marker {
    std::string_view name;
    size_t begin, end;  // of the whole marker
  };
  std::vector<Marker> marks;
  size_t i = 0;
  while (true) {
    size_t at = output.find("===", i);
    if (at == std::string_view::npos) break;
    size_t w = at + 3;
    while (w < output.size() && IsWordChar(output[w])) ++w;
    if (w > at + 3 && output.substr(w, 3) == "===") {
      marks.push_back({output.substr(at + 3, w - at - 3), at, w + 3});
      i = w + 3;
    } else {
      // Moving on by a single character lets "====CPU1===" still find its marker one place later.
      i = at + 1;
    }
  }
  Sections out;
  for (size_t k = 0; k < marks.size(); ++k) {
    size_t stop = k + 1 < marks.size() ? marks[k + 1].begin : output.size();
    // Text before the first marker belongs to no section.
    out.insert_or_assign(std::string(marks[k].name),
                         std::string(Trim(output.substr(marks[k].end, stop - marks[k].end))));
  }
  return out;
}

std::string_view Section(const Sections& s, std::string_view name) {
  auto it = s.find(name);
  // The view points into the map's own string, so it is valid only while the map lives;
  // std::less<> lets a string_view look up the key without building a string.
  return it == s.end() ? std::string_view{} : std::string_view(it->second);
}

ProcStat ParseProcStatLine(std::string_view line) {
  auto f = Fields(line);
  ProcStat st;
  // Example: "cpu 10 0 5 80 5 0 0" gives total 100 and idle 85 (the fourth and fifth numbers).
  if (f.size() <= 7 || f[0] != "cpu") return st;
  for (size_t k = 1; k <= 7; ++k) {
    uint64_t v = IntOrZero<uint64_t>(f[k]);
    st.total += v;  // wraps like the kernel's own counters would
    if (k == 4 || k == 5) st.idle += v;
  }
  return st;
}

double CpuUsage(const ProcStat& first, const ProcStat& second) {
  double dt = static_cast<double>(second.total) - static_cast<double>(first.total);
  double di = static_cast<double>(second.idle) - static_cast<double>(first.idle);
  // No elapsed ticks, or a total that went back, give 0 instead of a division by zero or a
  // negative span.
  if (!(dt > 0)) return 0;
  // Example: from total 1000, idle 800 to total 1200, idle 950: dt 200, di 150, usage 100 * (1 -
  // 0.75) = 25.
  double u = 100.0 * (1.0 - di / dt);
  return std::clamp(u, 0.0, 100.0);  // an idle counter going back would read over 100
}

UsedTotal ParseFree(std::string_view text) {
  UsedTotal out;
  for (auto line : Lines(text)) {
    // The header and Swap: lines are skipped; when several Mem: lines appear, the last one read
    // wins.
    if (line.substr(0, 4) != "Mem:") continue;
    auto f = Fields(line);
    if (f.size() < 3) continue;
    out.total = IntOrZero<int64_t>(f[1]);
    out.used = IntOrZero<int64_t>(f[2]);
  }
  return out;
}

UsedTotal ParseDiskLine(std::string_view text) {
  // Trim drops a trailing newline so the last line holds figures, and Lines never returns an empty
  // list, so back() always exists.
  auto lines = Lines(Trim(text));
  auto f = Fields(lines.back());
  UsedTotal out;
  int64_t whole = 0;
  size_t n = f.size();
  // A numeric last field means the fallback's line, e.g. "100 40 60" gives total 100, used 40.
  // Otherwise it is df's line ending in a mount point, e.g. "/dev/sda1 100 40 60 40% /" gives
  // total 100, used 40, counted from the end.
  if (n >= 1 && ToInt(f[n - 1], whole)) {
    if (n < 3) return out;
    out.total = IntOrZero<int64_t>(f[n - 3]);
    out.used = IntOrZero<int64_t>(f[n - 2]);
  } else {
    if (n < 5) return out;
    out.total = IntOrZero<int64_t>(f[n - 5]);
    out.used = IntOrZero<int64_t>(f[n - 4]);
  }
  return out;
}

LoadAvg ParseLoadAvg(std::string_view text) {
  auto f = Fields(text);
  if (f.size() < 3) return {};
  return {FloatOrZero(f[0]), FloatOrZero(f[1]), FloatOrZero(f[2])};
}

// Trim lets a count printed with leading spaces, as wc -l may print it, still read.
int64_t ParseCount(std::string_view text) { return IntOrZero<int64_t>(Trim(text)); }

}  // namespace monitor
