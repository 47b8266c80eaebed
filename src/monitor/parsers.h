#pragma once
// Reading the output of the remote metrics script: the marked sections and each section's
// figures. Malformed or missing input never fails; it gives zeros.
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

namespace monitor {

// Sections of the output, named by the word of each "===NAME===" marker (word characters:
// letters, digits, underscore) and holding the text up to the next marker, trimmed. A
// repeated name keeps the later section; a missing one reads as empty through Section().
using Sections = std::map<std::string, std::string, std::less<>>;
Sections SplitSections(std::string_view output);
std::string_view Section(const Sections& s, std::string_view name);

// One aggregate line of /proc/stat: idle (idle + iowait) and total (user .. softirq). A line
// that is not "cpu" with more than seven fields gives 0 and 0.
struct ProcStat {
  uint64_t idle = 0;
  uint64_t total = 0;
};
ProcStat ParseProcStatLine(std::string_view line);
// 100 * (1 - Δidle / Δtotal), 0 when Δtotal is not positive; kept between 0 and 100.
double CpuUsage(const ProcStat& first, const ProcStat& second);

// Total and used of the last "Mem:" line of `free -b`.
struct UsedTotal {
  int64_t total = 0;
  int64_t used = 0;
};
UsedTotal ParseFree(std::string_view text);
// Total and used of the last line of `df -B1 /` or of the fallback's "total, used, avail".
UsedTotal ParseDiskLine(std::string_view text);

struct LoadAvg {
  double load1 = 0, load5 = 0, load15 = 0;
};
LoadAvg ParseLoadAvg(std::string_view text);

// The whole trimmed text as a decimal integer; 0 when it is not one.
int64_t ParseCount(std::string_view text);

}  // namespace monitor
