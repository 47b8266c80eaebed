/*
 * Derives usage percentages with Percent and writes a measurement as the JSON object the page
 * reads; to_json is the function nlohmann's json conversion finds for MonitorSnapshot.
 */
#include "monitor/snapshot.h"

namespace monitor {

double Percent(int64_t used, int64_t total) {
  // Example: used 512 of total 2048 gives 25.
  if (total <= 0) return 0;
  return static_cast<double>(used) / static_cast<double>(total) * 100.0;
}

namespace {
nlohmann::json Mem(const MemMetric& m) {
  return {{"total", m.total}, {"used", m.used}, {"usagePercent", m.usage_percent}};
}
}  // namespace

void to_json(nlohmann::json& j, const MonitorSnapshot& v) {
  j = nlohmann::json{{"hostId", v.host_id},
                     {"cpu",
                      {{"usage", v.cpu.usage},
                       {"cores", v.cpu.cores},
                       {"load1", v.cpu.load1},
                       {"load5", v.cpu.load5},
                       {"load15", v.cpu.load15}}},
                     {"memory", Mem(v.memory)},
                     {"disk", Mem(v.disk)},
                     {"network", {{"connections", v.network.connections}}},
                     {"processCount", v.process_count},
                     {"timestamp", core::Rfc3339Nano(v.timestamp)}};
}

}  // namespace monitor
