// Terminal benchmarks, figures printed:
//  1. throughput: a local shell printing a 200 MiB file through the session manager to an
//     in-process listener of every "terminal:output:" event, beside `cat` of the same file
//     read from a bare pseudo-terminal;
//     and the same through the real bridge server's HTTP event stream to a loopback client;
//  2. flood: peak resident memory while `yes` runs with a slowly acknowledging view, and the
//     time from Ctrl+C to the next prompt;
//  3. keystroke round trip: SendInput to the echoed output event, p50/p99 over 1,000 keys.
// Usage: bench_terminal [MiB]   (file size, default 200)
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bridge/emitter.h"
#include "bridge/server.h"
#include "support/http_client.h"
#include "connection/session_manager.h"
#include "platform/pty.h"

using namespace std::chrono;
using Clock = steady_clock;

namespace {

double Secs(Clock::duration d) { return duration<double>(d).count(); }

long RssKiB() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return 0;
}

std::string MakeFile(const std::string& dir, size_t mib) {
  std::string path = dir + "/bench-output.txt";
  std::ofstream f(path, std::ios::binary);
  std::mt19937 rng(42);
  const std::string words[] = {"lorem", "ipsum", "终端", "dolor", "sit", "amet", "日志", "-rw-r--r--", "1024", "✓"};
  std::string line;
  size_t written = 0, want = mib << 20;
  while (written < want) {
    line.clear();
    while (line.size() < 100) line += words[rng() % 10] + ' ';
    line += '\n';
    f << line;
    written += line.size();
  }
  return path;
}

// Counts one session's output and finds a marker in it.
struct Sink {
  std::mutex mu;
  std::condition_variable cv;
  std::string sid;
  uint64_t bytes = 0;
  uint64_t events = 0;
  std::string tail;    // last bytes, to find markers across chunk borders
  std::string marker;  // wake waiters when this shows up in tail
  bool seen = false;
  void On(const std::string& name, const nlohmann::json& data) {
    if (name.size() <= 16 || name.compare(16, std::string::npos, sid) != 0) return;
    const auto& d = data["data"].get_ref<const std::string&>();
    std::lock_guard lk(mu);
    bytes += d.size();
    ++events;
    tail += d;
    if (tail.size() > 4096) tail.erase(0, tail.size() - 256);
    if (!marker.empty() && tail.find(marker) != std::string::npos) {
      seen = true;
      tail.clear();
    }
    cv.notify_all();
  }
  void Expect(const std::string& m) {
    std::lock_guard lk(mu);
    marker = m;
    seen = false;
    tail.clear();
  }
  bool Wait(seconds limit) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, limit, [&] { return seen; });
  }
};

void BenchThroughput(const std::string& file, size_t mib) {
  // Bare pseudo-terminal: cat the file, read until the terminal side closes.
  platform::PtySpawn sp;
  sp.path = "/bin/cat";
  sp.argv = {"cat", file};
  auto t0 = Clock::now();
  auto pty = platform::StartPty(sp);
  if (!pty) {
    std::printf("bare pty failed: %s\n", pty.error().Message().c_str());
    return;
  }
  std::vector<char> buf(32768);
  uint64_t raw = 0;
  size_t n;
  while ((*pty)->Read(buf.data(), buf.size(), &n, -1) == platform::PtyRead::kData) raw += n;
  double bare = Secs(Clock::now() - t0);
  (*pty)->Close();

  core::Logger quiet(nullptr, nullptr);  // Info level: no per-chunk debug records
  bridge::Emitter em;
  Sink sink;
  em.Listen([&](const std::string& name, const nlohmann::json& d) { sink.On(name, d); });
  connection::Manager m(&em, nullptr, nullptr, nullptr, &quiet);
  auto id = m.ConnectLocalWithShell("/bin/sh");
  if (!id) {
    std::printf("manager session failed: %s\n", id.error().Message().c_str());
    return;
  }
  sink.sid = *id;
  m.SignalReady(*id);
  sink.Expect("READY_7");
  (void)m.SendInput(*id, "echo READY_$((3+4))\n");
  sink.Wait(seconds(30));
  uint64_t before;
  {
    std::lock_guard lk(sink.mu);
    before = sink.bytes;
  }
  sink.Expect("DONE_9");
  auto t1 = Clock::now();
  (void)m.SendInput(*id, "cat '" + file + "'; echo DONE_$((4+5))\n");
  bool ok = sink.Wait(seconds(600));
  double via = Secs(Clock::now() - t1);
  uint64_t got, events;
  {
    std::lock_guard lk(sink.mu);
    got = sink.bytes - before;
    events = sink.events;
  }
  std::printf("throughput (%zu MiB file)\n", mib);
  std::printf("  bare pty cat:            %8.1f MiB/s  (%llu bytes in %.2f s)\n", raw / 1048576.0 / bare,
              (unsigned long long)raw, bare);
  std::printf("  session manager -> listener: %4.1f MiB/s  (%llu bytes, %llu events, %.2f s)%s\n",
              got / 1048576.0 / via, (unsigned long long)got, (unsigned long long)events, via,
              ok ? "" : "  [did not finish]");
  std::printf("  ratio manager/bare:      %8.2f\n", (got / via) / (raw / bare));
}

// The same as above, but the output travels the whole way a page sees it: the bridge
// server's event stream over loopback HTTP, parsed by the client.
void BenchThroughputHttp(const std::string& file, size_t mib) {
  core::Logger quiet(nullptr, nullptr);
  bridge::Registry registry;
  bridge::Emitter em;
  bridge::ServerOptions opt;
  opt.token = "bench";
  auto server = std::make_shared<bridge::Server>(registry, opt);
  if (!server->Start()) return;
  em.Attach(server);
  testing_support::EventStream stream(server->Port(), opt.token);
  while (server->StreamClients() == 0) std::this_thread::sleep_for(milliseconds(1));
  connection::Manager m(&em, nullptr, nullptr, nullptr, &quiet);
  auto id = m.ConnectLocalWithShell("/bin/sh");
  if (!id) return;
  const std::string name = "terminal:output:" + *id;
  m.SignalReady(*id);
  // Reads messages until one carries the marker; counts the output bytes delivered.
  auto read_until = [&](const std::string& mark, uint64_t* bytes) {
    std::string tail;
    for (;;) {
      auto batch = stream.NextBatch();
      if (!batch) return false;
      for (const auto& ev : *batch) {
        if (ev["name"] != name) continue;
        const auto& d = ev["data"]["data"].get_ref<const std::string&>();
        *bytes += d.size();
        tail += d;
        if (tail.find(mark) != std::string::npos) return true;
        if (tail.size() > 4096) tail.erase(0, tail.size() - 256);
      }
    }
  };
  uint64_t warm = 0, got = 0;
  (void)m.SendInput(*id, "echo READY_$((3+4))\n");
  read_until("READY_7", &warm);
  auto t1 = Clock::now();
  (void)m.SendInput(*id, "cat '" + file + "'; echo DONE_$((4+5))\n");
  bool ok = read_until("DONE_9", &got);
  double via = Secs(Clock::now() - t1);
  std::printf("  session manager -> HTTP event stream: %4.1f MiB/s  (%llu bytes, %.2f s, %zu MiB file)%s\n",
              got / 1048576.0 / via, (unsigned long long)got, via, mib, ok ? "" : "  [did not finish]");
  m.CloseAll();
  em.Attach(nullptr);
  server->Stop();
}

void BenchFlood() {
  core::Logger quiet(nullptr, nullptr);
  bridge::Emitter em;
  Sink sink;
  em.Listen([&](const std::string& name, const nlohmann::json& d) { sink.On(name, d); });
  connection::Manager m(&em, nullptr, nullptr, nullptr, &quiet);
  auto id = m.ConnectLocalWithShell("/bin/sh");
  if (!id) return;
  sink.sid = *id;
  m.AttachView(*id);
  m.SignalReady(*id);
  sink.Expect("READY_7");
  (void)m.SendInput(*id, "PS1='PR''OMPT> '; echo READY_$((3+4))\n");
  sink.Wait(seconds(30));

  // A slow view: parses and acknowledges 5,000 bytes per millisecond (about 5 MB/s).
  std::atomic<bool> stop{false};
  std::thread view([&] {
    uint64_t acked = 0;
    while (!stop) {
      uint64_t have;
      {
        std::lock_guard lk(sink.mu);
        have = sink.bytes;
      }
      if (have > acked) {
        uint64_t step = std::min<uint64_t>(5000, have - acked);
        m.AckOutput(*id, step);
        acked += step;
      }
      std::this_thread::sleep_for(milliseconds(1));
    }
  });
  long base = RssKiB(), peak = base;
  (void)m.SendInput(*id, "yes\n");
  auto end = Clock::now() + seconds(5);
  while (Clock::now() < end) {
    peak = std::max(peak, RssKiB());
    std::this_thread::sleep_for(milliseconds(20));
  }
  sink.Expect("PROMPT> ");
  auto t0 = Clock::now();
  (void)m.SendInput(*id, "\x03");
  bool ok = sink.Wait(seconds(60));
  double lat = Secs(Clock::now() - t0);
  stop = true;
  view.join();
  std::printf("flood (yes, view acknowledging ~5 MB/s, 5 s)\n");
  std::printf("  resident memory: before %ld KiB, peak %ld KiB (+%ld KiB)\n", base, peak, peak - base);
  std::printf("  Ctrl+C to prompt: %.1f ms%s\n", lat * 1000, ok ? "" : "  [prompt not seen]");

  // The same without a view: nothing waits for acknowledgements.
  m.DetachView(*id);
  sink.Expect("PROMPT> ");
  (void)m.SendInput(*id, "yes\n");
  std::this_thread::sleep_for(seconds(2));
  peak = std::max(peak, RssKiB());
  t0 = Clock::now();
  (void)m.SendInput(*id, "\x03");
  ok = sink.Wait(seconds(60));
  std::printf("  without a view: Ctrl+C to prompt %.1f ms, peak resident %ld KiB%s\n",
              Secs(Clock::now() - t0) * 1000, peak, ok ? "" : "  [prompt not seen]");
}

void BenchKeystrokes() {
  core::Logger quiet(nullptr, nullptr);
  bridge::Emitter em;
  Sink sink;
  em.Listen([&](const std::string& name, const nlohmann::json& d) { sink.On(name, d); });
  connection::Manager m(&em, nullptr, nullptr, nullptr, &quiet);
  std::string shell = std::filesystem::exists("/bin/bash") ? "/bin/bash" : "/bin/sh";
  auto id = m.ConnectLocalWithShell(shell);
  if (!id) return;
  sink.sid = *id;
  m.SignalReady(*id);
  sink.Expect("READY_7");
  (void)m.SendInput(*id, "echo READY_$((3+4))\n");
  sink.Wait(seconds(30));
  std::this_thread::sleep_for(milliseconds(300));
  std::vector<double> us;
  for (int i = 0; i < 1000; ++i) {
    uint64_t events;
    {
      std::lock_guard lk(sink.mu);
      events = sink.events;
    }
    auto t0 = Clock::now();
    (void)m.SendInput(*id, i % 2 ? "\x7f" : "x");  // type and erase, so the line stays short
    std::unique_lock lk(sink.mu);
    if (!sink.cv.wait_for(lk, seconds(5), [&] { return sink.events > events; })) continue;
    us.push_back(duration<double, std::micro>(Clock::now() - t0).count());
    lk.unlock();
    std::this_thread::sleep_for(milliseconds(1));  // let a multi-part echo settle
  }
  std::sort(us.begin(), us.end());
  auto pct = [&](double p) { return us.empty() ? 0.0 : us[std::min(us.size() - 1, size_t(p * us.size()))]; };
  std::printf("keystroke round trip (%s, %zu keys): p50 %.0f us, p99 %.0f us\n", shell.c_str(), us.size(),
              pct(0.50), pct(0.99));
}

}  // namespace

int main(int argc, char** argv) {
  size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 200;
  std::string dir = std::filesystem::temp_directory_path() / ("velmora-bench-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  std::string file = MakeFile(dir, mib);
  // Twice: the machine is shared, so the spread between runs is part of the figure.
  BenchThroughput(file, mib);
  BenchThroughput(file, mib);
  BenchThroughputHttp(file, mib);
  BenchFlood();
  BenchKeystrokes();
  std::filesystem::remove_all(dir);
  return 0;
}
