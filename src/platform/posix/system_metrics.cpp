// Linux figures from /proc and statvfs("/"). Every file is read with a size bound: the
// kernel's own texts are small, and a bound keeps a strange /proc from costing much.
#include "platform/system_metrics.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

namespace platform {
namespace {

// The file's text, at most max bytes; empty when it cannot be read.
std::string ReadSmall(const char* path, size_t max) {
  std::string out;
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return out;
  char buf[8192];
  while (out.size() < max) {
    ssize_t n = ::read(fd, buf, std::min(sizeof buf, max - out.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

std::string_view NextField(std::string_view& s) {
  size_t b = s.find_first_not_of(" \t");
  if (b == std::string_view::npos) {
    s = {};
    return {};
  }
  size_t e = s.find_first_of(" \t\n", b);
  if (e == std::string_view::npos) e = s.size();
  std::string_view f = s.substr(b, e - b);
  s.remove_prefix(e);
  return f;
}

uint64_t ToU64(std::string_view f) {
  uint64_t v = 0;
  std::from_chars(f.data(), f.data() + f.size(), v);
  return v;
}

struct CpuTimes {
  uint64_t idle = 0, total = 0;
};

// The aggregate "cpu" line: idle + iowait, and the sum of the first seven counters.
CpuTimes ReadCpu() {
  std::string text = ReadSmall("/proc/stat", 4096);
  std::string_view line(text);
  line = line.substr(0, line.find('\n'));
  CpuTimes t;
  if (NextField(line) != "cpu") return t;
  for (int i = 0; i < 7; ++i) {
    uint64_t v = ToU64(NextField(line));
    t.total += v;
    if (i == 3 || i == 4) t.idle += v;
  }
  return t;
}

// "MemTotal:" and "MemAvailable:" in kB, as bytes.
void ReadMemory(SystemFigures& f) {
  std::string text = ReadSmall("/proc/meminfo", 16384);
  std::string_view rest(text);
  int64_t total = 0, available = 0;
  bool have_available = false;
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
    std::string_view key = NextField(line);
    if (key == "MemTotal:") {
      total = static_cast<int64_t>(ToU64(NextField(line)) * 1024);
    } else if (key == "MemAvailable:") {
      available = static_cast<int64_t>(ToU64(NextField(line)) * 1024);
      have_available = true;
    }
  }
  if (total <= 0 || !have_available) return;
  f.mem_total = total;
  f.mem_used = total > available ? total - available : 0;
}

// Entries of one /proc/net socket table (every line after the header), counted while
// reading: a busy server's table is never held whole. At most 64 MiB is read.
int64_t CountSockets(const char* path) {
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  char buf[16384];
  int64_t lines = 0;
  size_t total = 0;
  char last = '\n';
  while (total < (64u << 20)) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    total += static_cast<size_t>(n);
    lines += std::count(buf, buf + n, '\n');
    last = buf[n - 1];
  }
  ::close(fd);
  if (last != '\n') ++lines;
  return lines > 0 ? lines - 1 : 0;
}

// The value after `name` on the line that starts with `label` ("TCP:" ... "inuse 3 tw 2").
std::optional<int64_t> SockstatValue(std::string_view text, std::string_view label,
                                     std::string_view name) {
  std::string_view rest = text;
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
    if (NextField(line) != label) continue;
    for (std::string_view key = NextField(line); !key.empty(); key = NextField(line)) {
      std::string_view value = NextField(line);
      if (key != name) continue;
      int64_t v = 0;
      auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), v);
      if (ec != std::errc() || end != value.data() + value.size() || v < 0) return std::nullopt;
      return v;
    }
    return std::nullopt;
  }
  return std::nullopt;
}

int64_t CountProcesses() {
  DIR* d = ::opendir("/proc");
  if (!d) return 0;
  int64_t n = 0;
  while (dirent* e = ::readdir(d)) {
    const char* p = e->d_name;
    if (*p == '\0') continue;
    bool digits = true;
    for (; *p; ++p) digits = digits && *p >= '0' && *p <= '9';
    n += digits;
  }
  ::closedir(d);
  return n;
}

class LinuxSystemMetrics final : public SystemMetrics {
 public:
  SystemFigures Measure(std::chrono::milliseconds cpu_interval) override {
    SystemFigures f;
    CpuTimes a = ReadCpu();
    std::this_thread::sleep_for(cpu_interval);
    CpuTimes b = ReadCpu();
    double dt = static_cast<double>(b.total) - static_cast<double>(a.total);
    double di = static_cast<double>(b.idle) - static_cast<double>(a.idle);
    if (a.total > 0 && dt > 0) {
      f.cpu_usage = 100.0 * (1.0 - di / dt);
      if (f.cpu_usage < 0) f.cpu_usage = 0;
      if (f.cpu_usage > 100) f.cpu_usage = 100;
    }
    long cores = ::sysconf(_SC_NPROCESSORS_ONLN);
    f.cores = cores > 0 ? cores : 0;
    double loads[3] = {0, 0, 0};
    if (::getloadavg(loads, 3) == 3) {
      f.load1 = loads[0];
      f.load5 = loads[1];
      f.load15 = loads[2];
    }
    ReadMemory(f);
    struct statvfs vfs {};
    if (::statvfs("/", &vfs) == 0) {
      auto unit = static_cast<int64_t>(vfs.f_frsize ? vfs.f_frsize : vfs.f_bsize);
      f.disk_total = static_cast<int64_t>(vfs.f_blocks) * unit;
      f.disk_used = static_cast<int64_t>(vfs.f_blocks - vfs.f_bfree) * unit;
    }
    // The kernel keeps these counts; listing the tables instead walks every bucket of its
    // connection hash (about 1.6 ms of CPU per table on a large machine, most of a snapshot).
    auto counted = SocketsFromSockstat(ReadSmall("/proc/net/sockstat", 8192),
                                       ReadSmall("/proc/net/sockstat6", 8192));
    if (counted) {
      f.connections = *counted;
    } else {
      for (const char* p : {"/proc/net/tcp", "/proc/net/tcp6", "/proc/net/udp", "/proc/net/udp6"}) {
        f.connections += CountSockets(p);
      }
    }
    f.processes = CountProcesses();
    return f;
  }
};

}  // namespace

std::optional<int64_t> SocketsFromSockstat(std::string_view v4, std::string_view v6) {
  auto tcp = SockstatValue(v4, "TCP:", "inuse");
  auto tw = SockstatValue(v4, "TCP:", "tw");
  auto udp = SockstatValue(v4, "UDP:", "inuse");
  if (!tcp || !tw || !udp) return std::nullopt;
  int64_t total = *tcp + *tw + *udp;
  if (v6.empty()) return total;
  auto tcp6 = SockstatValue(v6, "TCP6:", "inuse");
  auto udp6 = SockstatValue(v6, "UDP6:", "inuse");
  if (!tcp6 || !udp6) return std::nullopt;
  return total + *tcp6 + *udp6;
}

std::unique_ptr<SystemMetrics> NewSystemMetrics() { return std::make_unique<LinuxSystemMetrics>(); }

}  // namespace platform
