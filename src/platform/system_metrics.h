#pragma once
// Figures of this machine for the metrics view: CPU usage over an interval, processor count,
// load averages, memory, the root file system, internet sockets and processes. Each figure
// that cannot be read stays 0; nothing here fails.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

namespace platform {

struct SystemFigures {
  double cpu_usage = 0;  // percent over the sampling interval
  int64_t cores = 0;     // logical processors
  double load1 = 0, load5 = 0, load15 = 0;
  int64_t mem_total = 0, mem_used = 0;    // bytes; used = total - available
  int64_t disk_total = 0, disk_used = 0;  // bytes, of "/"
  int64_t connections = 0;                // TCP and UDP sockets over IPv4 and IPv6
  int64_t processes = 0;
};

class SystemMetrics {
 public:
  virtual ~SystemMetrics() = default;
  // Blocks for the CPU sampling interval.
  virtual SystemFigures Measure(std::chrono::milliseconds cpu_interval) = 0;
};

// Linux: the TCP and UDP sockets of this network namespace from the texts of
// /proc/net/sockstat and /proc/net/sockstat6 (TCP in use and in TIME_WAIT, UDP in use; the
// same sockets /proc/net/{tcp,tcp6,udp,udp6} list, without the kernel walking its whole
// connection table for them). An empty v6 text (no IPv6) counts 0; a missing counter gives
// nothing.
std::optional<int64_t> SocketsFromSockstat(std::string_view v4, std::string_view v6);

// The implementation for this platform (Linux: /proc and statvfs).
std::unique_ptr<SystemMetrics> NewSystemMetrics();

}  // namespace platform
