/*
 * Passes the monitor view's calls straight to monitor::Collector: a one-off snapshot of a
 * session's host metrics taken under the current bridge call's context, and starting or stopping
 * periodic collection at a given interval in milliseconds. Nothing is checked here; the collector
 * judges session ids and intervals.
 */
#include "bindings/monitor_bind.h"

namespace bindings {

core::Result<monitor::MonitorSnapshot> MonitorBind::GetSnapshot(const std::string& session_id) {
  return collector_.GetSnapshot(session_id, &bridge::CurrentCallContext());
}

core::Status MonitorBind::StartAutoCollect(const std::string& session_id, int64_t interval_ms) {
  return collector_.StartAutoCollect(session_id, interval_ms);
}

core::Status MonitorBind::StopAutoCollect(const std::string& session_id) {
  return collector_.StopAutoCollect(session_id);
}

void MonitorBind::Register(bridge::Registry& r) {
  r.Add("MonitorBind.GetSnapshot", [this](std::string id) { return GetSnapshot(id); });
  r.Add("MonitorBind.StartAutoCollect",
        [this](std::string id, int64_t ms) { return StartAutoCollect(id, ms); });
  r.Add("MonitorBind.StopAutoCollect", [this](std::string id) { return StopAutoCollect(id); });
}

}  // namespace bindings
