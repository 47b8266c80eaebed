// The readers of the remote metrics script's output (monitor::SplitSections and the parsers).
// Each parser reads the whole input on its own as well as its section of it, so inputs
// need no markers to reach them.
// Properties: nothing throws; every figure the page gets is finite, CPU usage between 0 and
// 100; a section's name is a word and its text never starts or ends with white space; a
// line that is not an aggregate "cpu" line counts nothing.
#include <cctype>
#include <cmath>
#include <nlohmann/json.hpp>
#include <string>

#include "fuzz_target.h"
#include "monitor/parsers.h"
#include "monitor/ssh_collector.h"

namespace {

bool IsWord(std::string_view s) {
  for (char c : s) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_') return false;
  }
  return !s.empty();
}

void CheckParsersAlone(std::string_view data) {
  // /proc/stat lines: the first two lines as the two samples, either way round.
  size_t nl = data.find('\n');
  std::string_view l1 = data.substr(0, nl);
  std::string_view l2 = nl == std::string_view::npos ? std::string_view{} : data.substr(nl + 1);
  l2 = l2.substr(0, l2.find('\n'));
  monitor::ProcStat a = monitor::ParseProcStatLine(l1), b = monitor::ParseProcStatLine(l2);
  if (l1.find("cpu") == std::string_view::npos) {
    FUZZ_CHECK(a.idle == 0 && a.total == 0, "only a cpu line counts");
  }
  for (double u : {monitor::CpuUsage(a, b), monitor::CpuUsage(b, a)}) {
    FUZZ_CHECK(std::isfinite(u) && u >= 0 && u <= 100, "usage is a percentage");
  }
  monitor::LoadAvg load = monitor::ParseLoadAvg(data);
  for (double v : {load.load1, load.load5, load.load15}) {
    FUZZ_CHECK(std::isfinite(v), "load is finite");
  }
  (void)monitor::ParseFree(data);
  (void)monitor::ParseDiskLine(data);
  (void)monitor::ParseCount(data);
}

}  // namespace

void FuzzOne(std::string_view data) {
  try {
    for (const auto& [name, text] : monitor::SplitSections(data)) {
      FUZZ_CHECK(IsWord(name), "a section's name is a word");
      if (!text.empty()) {
        FUZZ_CHECK(!std::isspace(static_cast<unsigned char>(text.front())) &&
                       !std::isspace(static_cast<unsigned char>(text.back())),
                   "section text is trimmed");
      }
    }
    monitor::MonitorSnapshot s = monitor::ParseRemoteOutput(data, "h");
    FUZZ_CHECK(std::isfinite(s.cpu.usage) && s.cpu.usage >= 0 && s.cpu.usage <= 100,
               "usage is a percentage");
    for (double v :
         {s.cpu.load1, s.cpu.load5, s.cpu.load15, s.memory.usage_percent, s.disk.usage_percent}) {
      FUZZ_CHECK(std::isfinite(v), "figures are finite");
    }
    nlohmann::json j = s;
    FUZZ_CHECK(!j.dump().empty(), "the snapshot serializes");
    CheckParsersAlone(data);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "exception: %s\n", e.what());
    FUZZ_CHECK(false, "nothing throws");
  }
}
