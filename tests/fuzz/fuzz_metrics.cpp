// The readers of the remote metrics script's output (monitor::SplitSections and the parsers).
// Properties: nothing throws; every figure the page gets is finite, CPU usage never negative;
// a section's text never starts or ends with white space.
#include <cctype>
#include <cmath>
#include <nlohmann/json.hpp>
#include <string>

#include "fuzz_target.h"
#include "monitor/parsers.h"
#include "monitor/ssh_collector.h"

void FuzzOne(std::string_view data) {
  for (const auto& [name, text] : monitor::SplitSections(data)) {
    FUZZ_CHECK(!name.empty(), "a section has a name");
    if (!text.empty()) {
      FUZZ_CHECK(!std::isspace(static_cast<unsigned char>(text.front())) &&
                     !std::isspace(static_cast<unsigned char>(text.back())),
                 "section text is trimmed");
    }
  }
  monitor::MonitorSnapshot s = monitor::ParseRemoteOutput(data, "h");
  FUZZ_CHECK(std::isfinite(s.cpu.usage) && s.cpu.usage >= 0, "usage finite, not negative");
  for (double v :
       {s.cpu.load1, s.cpu.load5, s.cpu.load15, s.memory.usage_percent, s.disk.usage_percent}) {
    FUZZ_CHECK(std::isfinite(v), "figures are finite");
  }
  nlohmann::json j = s;
  FUZZ_CHECK(!j.dump().empty(), "the snapshot serializes");
}
