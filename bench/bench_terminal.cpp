// Terminal benchmarks, figures printed:
//  1. throughput: a local shell printing a 200 MiB file through the session manager to an
//     in-process listener of every "terminal:output:" event, beside `cat` of the same file
//     read from a bare pseudo-terminal, with the session recorded and not;
//     and the same through the real bridge server's HTTP event stream to a loopback client;
//  2. flood: peak resident memory while `yes` runs with a slowly acknowledging view, and the
//     time from Ctrl+C to the next prompt;
//  3. keystroke round trip: SendInput to the echoed output event, p50/p99 over 1,000 keys;
//  4. broadcast: a 1 MiB paste written to 10 local shells the way a broadcast group's one call
//     writes it, until every pane's terminal has echoed the last byte;
//  5. restore: 20 local shells opened at once, as a restored workspace opens them, until every
//     one printed its prompt and answered a command.
// Usage: bench_terminal [MiB] [sections]   (file size, default 200; sections a comma list of
// throughput, flood, keys, broadcast, restore; default all)
#include <fmt/format.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bridge/emitter.h"
#include "bridge/server.h"
#include "connection/session_manager.h"
#include "platform/pty.h"
#include "recording/recorder.h"
#include "support/http_client.h"

using namespace std::chrono;
using Clock = steady_clock;

namespace {

double Secs(Clock::duration d) { return duration<double>(d).count(); }

std::string BenchShell() { return std::filesystem::exists("/bin/bash") ? "/bin/bash" : "/bin/sh"; }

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
  const std::string words[] = {"lorem", "ipsum", "终端",       "dolor", "sit",
                               "amet",  "日志",  "-rw-r--r--", "1024",  "✓"};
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

// CPU seconds this process has used (every thread: the pump, the listener, the recorder's flush).
double CpuSecs() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

struct ManagerRun {
  uint64_t got = 0, events = 0, recorded = 0;
  double secs = 1;
  double cpu = 0;  // CPU seconds of this process while the file printed
  bool ok = false;
};

// A shell of the session manager cats the file to an emitter listener; with `record_root`, the
// session is recorded meanwhile (the recorder hears the same events and writes off that path).
ManagerRun ManagerRate(const std::string& file, const std::string& record_root) {
  ManagerRun run;
  core::Logger quiet(nullptr, nullptr);  // Info level: no per-chunk debug records
  bridge::Emitter em;
  Sink sink;
  em.Listen([&](const std::string& name, const nlohmann::json& d) { sink.On(name, d); });
  auto ctx = core::Context::WithCancel(core::Context::Background());
  std::unique_ptr<recording::Recorder> rec;
  if (!record_root.empty()) {
    // Caps far above the file: the figure is the cost of recording, not of stopping.
    recording::RecorderLimits limits{64ull << 30, 128ull << 30};
    rec = std::make_unique<recording::Recorder>(em, record_root, ctx, limits);
  }
  connection::Manager m(&em, nullptr, nullptr, nullptr, &quiet);
  auto id = m.ConnectLocalWithShell("/bin/sh");
  if (!id) {
    std::printf("manager session failed: %s\n", id.error().Message().c_str());
    return run;
  }
  sink.sid = *id;
  m.SignalReady(*id);
  sink.Expect("READY_7");
  (void)m.SendInput(*id, "echo READY_$((3+4))\n");
  sink.Wait(seconds(30));
  std::string path;
  if (rec) {
    auto p = rec->Start(*id, "bench", 80, 24, "bench");
    if (!p) std::printf("recording failed: %s\n", p.error().Message().c_str());
    path = p.value_or("");
  }
  uint64_t before;
  {
    std::lock_guard lk(sink.mu);
    before = sink.bytes;
  }
  sink.Expect("DONE_9");
  auto t1 = Clock::now();
  const double cpu0 = CpuSecs();
  (void)m.SendInput(*id, "cat '" + file + "'; echo DONE_$((4+5))\n");
  run.ok = sink.Wait(seconds(600));
  run.secs = Secs(Clock::now() - t1);
  if (rec) rec->Flush();  // what the flush task still had to write counts too
  run.cpu = CpuSecs() - cpu0;
  {
    std::lock_guard lk(sink.mu);
    run.got = sink.bytes - before;
    run.events = sink.events;
  }
  m.CloseAll();
  if (rec) {
    (void)rec->Stop(*id);
    std::error_code ec;
    run.recorded = std::filesystem::file_size(path, ec);
    std::filesystem::remove_all(record_root, ec);
  }
  return run;
}

// Returns the bare pseudo-terminal's rate in bytes per second (0 when it failed).
double BenchThroughput(const std::string& file, size_t mib) {
  // Bare pseudo-terminal: cat the file, read until the terminal side closes.
  platform::PtySpawn sp;
  sp.path = "/bin/cat";
  sp.argv = {"cat", file};
  auto t0 = Clock::now();
  auto pty = platform::StartPty(sp);
  if (!pty) {
    std::printf("bare pty failed: %s\n", pty.error().Message().c_str());
    return 0;
  }
  std::vector<char> buf(32768);
  uint64_t raw = 0;
  size_t n;
  for (;;) {
    auto got = (*pty)->ReadNow(buf.data(), buf.size(), &n);
    if (got == platform::PtyRead::kData) {
      raw += n;
    } else if (got == platform::PtyRead::kEnd) {
      break;
    } else {
      (*pty)->Poll({.read = true}, -1);
    }
  }
  double bare = Secs(Clock::now() - t0);
  (*pty)->Close();

  auto off = ManagerRate(file, "");
  auto on = ManagerRate(file, std::filesystem::path(file).parent_path() / "recordings");
  std::printf("throughput (%zu MiB file)\n", mib);
  std::printf("  bare pty cat:            %8.1f MiB/s  (%llu bytes in %.2f s)\n",
              raw / 1048576.0 / bare, (unsigned long long)raw, bare);
  for (const auto* r : {&off, &on}) {
    std::printf(
        "  session manager -> listener%s: %4.1f MiB/s  (%llu bytes, %llu events, %.2f s, "
        "%.2f CPU s)%s\n",
        r == &on ? " (recording on)" : "", r->got / 1048576.0 / r->secs, (unsigned long long)r->got,
        (unsigned long long)r->events, r->secs, r->cpu, r->ok ? "" : "  [did not finish]");
  }
  double off_rate = off.got / off.secs, on_rate = on.got / on.secs;
  std::printf("  ratio manager/bare:      %8.2f\n", off_rate / (raw / bare));
  std::printf("  ratio recording on/bare: %8.2f   on/off: %.2f  (recording %llu bytes)\n",
              on_rate / (raw / bare), on_rate / off_rate, (unsigned long long)on.recorded);
  // On a busy machine the rates swing with the neighbours; the CPU the recording adds does not.
  std::printf("  CPU of this process, recording on/off: %.2f  (+%.1f ms per MiB)\n",
              on.cpu / std::max(off.cpu, 1e-9), (on.cpu - off.cpu) * 1000 / (on.got / 1048576.0));
  return raw / bare;
}

// Reads one batch message of the event stream ("data: [...]") the way a page's JSON.parse
// would, but only as far as the bench needs: for each event its name and, for terminal
// output, the decoded text. Strings are decoded fully (escapes, \u pairs); the rest of the
// structure is walked without building values. A general JSON library spends most of the
// client's time here and would measure itself rather than the stream.
class BatchScanner {
 public:
  explicit BatchScanner(std::string_view msg) : p_(msg.data()), end_(msg.data() + msg.size()) {
    if (msg.rfind("data: ", 0) == 0) p_ += 6;
  }
  // Calls fn(name, text) for every event whose data object has a string "data" member.
  template <typename F>
  bool Each(F&& fn) {
    std::string name, text, key;
    if (!Eat('[')) return false;
    if (Peek() == ']') return true;
    do {
      if (!Eat('{')) return false;
      name.clear();
      text.clear();
      bool has_text = false;
      do {
        if (!String(&key) || !Eat(':')) return false;
        if (key == "name") {
          if (!String(&name)) return false;
        } else if (key == "data" && Peek() == '{') {
          ++p_;
          if (Peek() != '}') {
            do {
              if (!String(&key) || !Eat(':')) return false;
              if (key == "data" && Peek() == '"') {
                if (!String(&text)) return false;
                has_text = true;
              } else if (!Skip()) {
                return false;
              }
            } while (Eat(','));
          }
          if (!Eat('}')) return false;
        } else if (!Skip()) {
          return false;
        }
      } while (Eat(','));
      if (!Eat('}')) return false;
      if (has_text) fn(name, text);
    } while (Eat(','));
    return Eat(']');
  }

 private:
  char Peek() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
    return p_ < end_ ? *p_ : '\0';
  }
  bool Eat(char c) {
    if (Peek() != c) return false;
    ++p_;
    return true;
  }
  static int Hex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }
  bool Hex4(unsigned* v) {
    if (end_ - p_ < 4) return false;
    *v = 0;
    for (int i = 0; i < 4; ++i) {
      int h = Hex(*p_++);
      if (h < 0) return false;
      *v = *v * 16 + static_cast<unsigned>(h);
    }
    return true;
  }
  static void Utf8(std::string* out, unsigned cp) {
    if (cp < 0x80) {
      *out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      *out += static_cast<char>(0xC0 | (cp >> 6));
      *out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      *out += static_cast<char>(0xE0 | (cp >> 12));
      *out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      *out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      *out += static_cast<char>(0xF0 | (cp >> 18));
      *out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      *out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      *out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }
  bool String(std::string* out) {
    if (!Eat('"')) return false;
    out->clear();
    for (;;) {
      const char* run = p_;
      while (p_ < end_ && *p_ != '"' && *p_ != '\\') ++p_;
      out->append(run, p_);
      if (p_ >= end_) return false;
      if (*p_++ == '"') return true;
      if (p_ >= end_) return false;
      switch (char e = *p_++) {
        case '"':
        case '\\':
        case '/':
          *out += e;
          break;
        case 'n':
          *out += '\n';
          break;
        case 'r':
          *out += '\r';
          break;
        case 't':
          *out += '\t';
          break;
        case 'b':
          *out += '\b';
          break;
        case 'f':
          *out += '\f';
          break;
        case 'u': {
          unsigned cp;
          if (!Hex4(&cp)) return false;
          if (cp >= 0xD800 && cp < 0xDC00 && end_ - p_ >= 6 && p_[0] == '\\' && p_[1] == 'u') {
            p_ += 2;
            unsigned lo;
            if (!Hex4(&lo)) return false;
            cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
          }
          Utf8(out, cp);
          break;
        }
        default:
          return false;
      }
    }
  }
  bool Skip() {
    std::string scratch;
    switch (Peek()) {
      case '"':
        return String(&scratch);
      case '{':
      case '[': {
        const char close = *p_ == '{' ? '}' : ']';
        const bool object = close == '}';
        ++p_;
        if (Eat(close)) return true;
        do {
          if (object && (!String(&scratch) || !Eat(':'))) return false;
          if (!Skip()) return false;
        } while (Eat(','));
        return Eat(close);
      }
      default:  // number, true, false, null
        while (p_ < end_ && *p_ != ',' && *p_ != '}' && *p_ != ']') ++p_;
        return true;
    }
  }
  const char* p_;
  const char* end_;
};

// The same as above, but the output travels the whole way a page sees it: the bridge
// server's event stream over loopback HTTP, decoded by the client.
void BenchThroughputHttp(const std::string& file, size_t mib, double bare_rate) {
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
    std::string tail, msg;
    for (;;) {
      if (stream.NextMessageBytes(&msg) == 0) return false;
      if (msg.rfind("data: ", 0) != 0) continue;  // comments and retry lines
      bool found = false;
      bool ok = BatchScanner(msg).Each([&](const std::string& ev, const std::string& d) {
        if (found || ev != name) return;
        *bytes += d.size();
        tail.append(d, d.size() > 4096 ? d.size() - 4096 : 0);
        if (tail.find(mark) != std::string::npos) found = true;
        if (tail.size() > 8192) tail.erase(0, tail.size() - 256);
      });
      if (!ok) {
        std::printf("  undecodable event message\n");
        return false;
      }
      if (found) return true;
    }
  };
  uint64_t warm = 0, got = 0;
  (void)m.SendInput(*id, "echo READY_$((3+4))\n");
  read_until("READY_7", &warm);
  auto t1 = Clock::now();
  (void)m.SendInput(*id, "cat '" + file + "'; echo DONE_$((4+5))\n");
  bool ok = read_until("DONE_9", &got);
  double via = Secs(Clock::now() - t1);
  std::printf(
      "  session manager -> HTTP event stream: %4.1f MiB/s  (%llu bytes, %.2f s, %zu MiB file)%s\n",
      got / 1048576.0 / via, (unsigned long long)got, via, mib, ok ? "" : "  [did not finish]");
  if (bare_rate > 0) {
    std::printf("  ratio HTTP event stream/bare (bare of the run above): %4.2f\n",
                (got / via) / bare_rate);
  }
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
  std::printf("  resident memory: before %ld KiB, peak %ld KiB (+%ld KiB)\n", base, peak,
              peak - base);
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
  const std::string shell = BenchShell();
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
  auto pct = [&](double p) {
    return us.empty() ? 0.0 : us[std::min(us.size() - 1, size_t(p * us.size()))];
  };
  std::printf("keystroke round trip (%s, %zu keys): p50 %.0f us, p99 %.0f us\n", shell.c_str(),
              us.size(), pct(0.50), pct(0.99));
}

// Output of several sessions, each watched for its own marker; the time each one saw it.
struct MultiSink {
  struct Pane {
    std::string tail;
    uint64_t bytes = 0;
    Clock::time_point first{};  // when the first byte came (a shell's prompt)
    Clock::time_point seen{};   // when the marker showed up; zero until then
  };
  std::mutex mu;  // guards panes, marker, left
  std::condition_variable cv;
  std::map<std::string, Pane> panes;
  std::string marker;
  size_t left = 0;  // panes that have not shown the marker
  void On(const std::string& name, const nlohmann::json& data) {
    if (name.rfind("terminal:output:", 0) != 0) return;
    auto it = data.find("data");
    if (it == data.end() || !it->is_string()) return;
    const auto& d = it->get_ref<const std::string&>();
    std::lock_guard lk(mu);
    auto p = panes.find(name.substr(16));
    if (p == panes.end()) return;
    Pane& pane = p->second;
    if (pane.bytes == 0 && !d.empty()) {
      pane.first = Clock::now();
      cv.notify_all();
    }
    pane.bytes += d.size();
    if (marker.empty() || pane.seen != Clock::time_point{}) return;
    pane.tail.append(d, d.size() > 4096 ? d.size() - 4096 : 0);
    if (pane.tail.find(marker) != std::string::npos) {
      pane.seen = Clock::now();
      if (--left == 0) cv.notify_all();
    }
    if (pane.tail.size() > 8192) pane.tail.erase(0, pane.tail.size() - 256);
  }
  void Expect(const std::string& m) {
    std::lock_guard lk(mu);
    marker = m;
    left = panes.size();
    for (auto& [id, p] : panes) {
      p.tail.clear();
      p.seen = {};
    }
  }
  bool Wait(seconds limit) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, limit, [&] { return left == 0; });
  }
  // Until every pane printed something; the first and the last of those times after t0.
  std::pair<double, double> WaitFirstOutput(Clock::time_point t0, seconds limit) {
    std::unique_lock lk(mu);
    cv.wait_for(lk, limit, [&] {
      for (auto& [id, p] : panes) {
        if (p.bytes == 0) return false;
      }
      return true;
    });
    double lo = 1e9, hi = 0;
    for (auto& [id, p] : panes) {
      if (p.bytes == 0) continue;
      lo = std::min(lo, Secs(p.first - t0));
      hi = std::max(hi, Secs(p.first - t0));
    }
    return {lo, hi};
  }
  // The latest time a pane saw the marker, after t0; the pane count that saw it.
  std::pair<double, size_t> Last(Clock::time_point t0) {
    std::lock_guard lk(mu);
    double last = 0;
    size_t n = 0;
    for (auto& [id, p] : panes) {
      if (p.seen == Clock::time_point{}) continue;
      ++n;
      last = std::max(last, Secs(p.seen - t0));
    }
    return {last, n};
  }
};

void BenchBroadcast() {
  constexpr int kPanes = 10;
  core::Logger quiet(nullptr, nullptr);
  bridge::Emitter em;
  MultiSink sink;
  em.Listen([&](const std::string& name, const nlohmann::json& d) { sink.On(name, d); });
  connection::Manager m(&em, nullptr, nullptr, nullptr, &quiet);
  std::vector<std::string> ids;
  for (int i = 0; i < kPanes; ++i) {
    auto id = m.ConnectLocalWithShell("/bin/sh");
    if (!id) {
      std::printf("broadcast: session failed: %s\n", id.error().Message().c_str());
      return;
    }
    ids.push_back(*id);
    std::lock_guard lk(sink.mu);
    sink.panes[*id];
  }
  // Each pane reads the paste with `cat`, the terminal echoing it line by line (a paste into a
  // program that reads input, as a heredoc or an editor would take it).
  sink.Expect("READY_7");
  for (const auto& id : ids) {
    m.SignalReady(id);
    (void)m.SendInput(id, "echo READY_$((3+4)); cat >/dev/null\n");
  }
  if (!sink.Wait(seconds(60))) {
    std::printf("broadcast: the shells did not answer\n");
    return;
  }
  // 1 MiB of lines of 100 printable characters (a terminal line takes at most 4,095), the last
  // one a marker.
  std::string paste;
  std::mt19937 rng(3);
  while (paste.size() < (1u << 20) - 128) {
    for (int i = 0; i < 99; ++i) paste += static_cast<char>('!' + rng() % 94);
    paste += '\n';
  }
  paste += "BROADCAST_END\n";
  sink.Expect("BROADCAST_END");
  auto t0 = Clock::now();
  // What the broadcast group's one call does: the same bytes written to each member in turn.
  for (const auto& id : ids) {
    auto r = m.WriteInput(id, paste, connection::InputSource::kUser);
    if (!r) std::printf("broadcast: write failed: %s\n", r.error().Message().c_str());
  }
  double written = Secs(Clock::now() - t0);
  bool ok = sink.Wait(seconds(300));
  auto [last, n] = sink.Last(t0);
  std::printf("broadcast (1 MiB paste to %d local shells running cat, echoed)\n", kPanes);
  std::printf(
      "  writes queued: %.1f ms; last pane echoed the last byte: %.1f ms (%zu/%d panes)%s\n",
      written * 1000, last * 1000, n, kPanes, ok ? "" : "  [did not finish]");
  m.CloseAll();
}

void BenchRestore() {
  constexpr int kPanes = 20;
  core::Logger quiet(nullptr, nullptr);
  bridge::Emitter em;
  MultiSink sink;
  em.Listen([&](const std::string& name, const nlohmann::json& d) { sink.On(name, d); });
  connection::Manager m(&em, nullptr, nullptr, nullptr, &quiet);
  const std::string shell = BenchShell();
  // The first output of a shell is its prompt: the marker is then any byte at all.
  std::vector<Clock::time_point> first(kPanes);
  std::vector<std::string> ids(kPanes);
  std::mutex ids_mu;  // guards ids while the connects run
  auto t0 = Clock::now();
  {
    // A restored workspace asks for every pane at once; the page's calls run side by side.
    std::vector<std::jthread> connects;
    for (int i = 0; i < kPanes; ++i) {
      connects.emplace_back([&, i] {
        auto id = m.ConnectLocalWithShell(shell);
        if (!id) return;
        {
          std::lock_guard lk(sink.mu);
          sink.panes[*id];
        }
        std::lock_guard lk(ids_mu);
        ids[i] = *id;
      });
    }
  }
  double connected = Secs(Clock::now() - t0);
  size_t opened = 0;
  for (const auto& id : ids) opened += !id.empty();
  // Output is held until the view signals it is ready: prompts show up from then.
  for (const auto& id : ids) {
    if (!id.empty()) m.SignalReady(id);
  }
  auto [first_prompt, prompts] = sink.WaitFirstOutput(t0, seconds(60));
  sink.Expect("READY_7");
  for (const auto& id : ids) {
    if (!id.empty()) (void)m.SendInput(id, "echo READY_$((3+4))\n");
  }
  bool ok = sink.Wait(seconds(60));
  auto [answered, n] = sink.Last(t0);
  std::printf("restore (%d local shells, %s, opened at once)\n", kPanes, shell.c_str());
  std::printf(
      "  all opened: %.1f ms; prompts: first %.1f ms, last %.1f ms; all answered a command: "
      "%.1f ms (%zu/%zu)%s\n",
      connected * 1000, first_prompt * 1000, prompts * 1000, answered * 1000, n, opened,
      ok ? "" : "  [did not finish]");
  m.CloseAll();
}

}  // namespace

int main(int argc, char** argv) {
  size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 200;
  const std::string sections = argc > 2 ? argv[2] : "throughput,flood,keys,broadcast,restore";
  auto want = [&](const char* s) {
    return ("," + sections + ",").find(fmt::format(",{},", s)) != std::string::npos;
  };
  std::string dir =
      std::filesystem::temp_directory_path() / ("velmora-bench-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  if (want("throughput")) {
    std::string file = MakeFile(dir, mib);
    // Twice: the machine is shared, so the spread between runs is part of the figure.
    BenchThroughput(file, mib);
    double bare = BenchThroughput(file, mib);
    BenchThroughputHttp(file, mib, bare);
  }
  if (want("flood")) BenchFlood();
  if (want("keys")) BenchKeystrokes();
  if (want("broadcast")) BenchBroadcast();
  if (want("restore")) BenchRestore();
  std::filesystem::remove_all(dir);
  return 0;
}
