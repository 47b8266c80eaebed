#pragma once
// MonitorBind: host metrics of a session for the monitor view.
#include <cstdint>
#include <string>

#include "bridge/registry.h"
#include "monitor/collector.h"

namespace bindings {

class MonitorBind {
 public:
  explicit MonitorBind(monitor::Collector& collector) : collector_(collector) {}

  // The bound call's context cancels a running measurement.
  core::Result<monitor::MonitorSnapshot> GetSnapshot(const std::string& session_id);
  core::Status StartAutoCollect(const std::string& session_id, int64_t interval_ms);
  core::Status StopAutoCollect(const std::string& session_id);

  // Registers "MonitorBind.<Operation>" for every operation above.
  void Register(bridge::Registry& r);

 private:
  monitor::Collector& collector_;
};

}  // namespace bindings
