#pragma once
// The figures of one measurement of a session's host, as the page receives them.
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

#include "core/time_text.h"

namespace monitor {

struct CPUMetric {
  double usage = 0;  // percent
  int64_t cores = 0;
  double load1 = 0, load5 = 0, load15 = 0;
};

// Memory, or the root file system: bytes, and used as a percentage of total.
struct MemMetric {
  int64_t total = 0;
  int64_t used = 0;
  double usage_percent = 0;
};
using DiskMetric = MemMetric;

struct NetMetric {
  int64_t connections = 0;
};

// Values that could not be measured are 0.
struct MonitorSnapshot {
  std::string host_id;  // the saved host's id; "local" for a local session
  CPUMetric cpu;
  MemMetric memory;
  DiskMetric disk;
  NetMetric network;
  int64_t process_count = 0;
  core::SysTime timestamp{};
};

// used / total * 100, or 0 when total is not positive.
double Percent(int64_t used, int64_t total);

// Keys: hostId, cpu {usage, cores, load1, load5, load15}, memory and disk {total, used,
// usagePercent}, network {connections}, processCount, timestamp (RFC 3339).
void to_json(nlohmann::json& j, const MonitorSnapshot& v);

}  // namespace monitor
