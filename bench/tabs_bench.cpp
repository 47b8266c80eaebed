// Threads and memory of idle local tabs: 1, 10 and 100 local sessions opened through the
// session manager (real pseudo-terminals running the login shell), each left idle once its
// shell has printed something. Prints the process's threads and resident memory per step,
// beside the figures before any tab opened.
#include <dirent.h>
#include <fmt/format.h>

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "bridge/emitter.h"
#include "connection/session_manager.h"

namespace {

size_t Threads() {
  size_t n = 0;
  if (DIR* d = ::opendir("/proc/self/task")) {
    while (dirent* e = ::readdir(d)) {
      if (e->d_name[0] != '.') ++n;
    }
    ::closedir(d);
  }
  return n;
}

// VmRSS of this process in KiB.
long RssKib() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return 0;
}

// Sessions that have shown output (their shell started).
class Started {
 public:
  explicit Started(bridge::Emitter& em) : em_(em) {
    id_ = em_.Listen([this](const std::string& name, const nlohmann::json&) {
      if (name.rfind("terminal:output:", 0) != 0) return;
      std::lock_guard lk(mu_);
      ids_.insert(name.substr(16));
      cv_.notify_all();
    });
  }
  ~Started() { em_.Unlisten(id_); }
  bool Wait(size_t n) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, std::chrono::seconds(120), [&] { return ids_.size() >= n; });
  }

 private:
  bridge::Emitter& em_;
  uint64_t id_;
  std::mutex mu_;  // guards ids_
  std::condition_variable cv_;
  std::set<std::string> ids_;
};

}  // namespace

int main() {
  // The deadline thread is process-wide: started before the baseline.
  (void)core::Context::WithTimeout(core::Context::Background(), std::chrono::hours(1));
  bridge::Emitter em;
  Started started(em);
  const size_t base_threads = Threads();
  const long base_rss = RssKib();
  fmt::print("idle local tabs (session manager, real ptys)\n");
  fmt::print("{:>6} {:>9} {:>16} {:>10} {:>14}\n", "tabs", "threads", "threads per tab", "RSS MiB",
             "RSS KiB/tab");
  fmt::print("{:>6} {:>9} {:>16} {:>10.1f} {:>14}\n", 0, base_threads, "-", base_rss / 1024.0, "-");
  connection::Manager mgr(&em, nullptr, nullptr, nullptr);
  size_t open = 0;
  for (size_t want : {1u, 10u, 100u}) {
    for (; open < want; ++open) {
      auto id = mgr.ConnectLocal();
      if (!id) {
        fmt::print(stderr, "ConnectLocal: {}\n", id.error().Message());
        return 1;
      }
      mgr.SignalReady(*id);
    }
    if (!started.Wait(want)) {
      fmt::print(stderr, "not every shell started\n");
      return 1;
    }
    size_t threads = Threads();
    long rss = RssKib();
    fmt::print("{:>6} {:>9} {:>16.2f} {:>10.1f} {:>14.0f}\n", want, threads,
               static_cast<double>(threads - base_threads) / static_cast<double>(want),
               rss / 1024.0, static_cast<double>(rss - base_rss) / static_cast<double>(want));
  }
  mgr.Shutdown();
  fmt::print("after shutdown: {} threads\n", Threads());
  return 0;
}
