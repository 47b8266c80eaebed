// Bridge figures: event-stream throughput from Emit to a local SSE client, and the start-up
// of the real binary in serve mode (first answered bridge call, idle resident memory).
// Prints figures; asserts nothing.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <random>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "bridge/server.h"
#include "support/http_client.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

// Terminal-like text: ASCII, CJK, emoji and colour escapes, always whole characters.
std::string TerminalPayload(std::mt19937& rng, size_t size) {
  // Each piece is made of whole UTF-8 characters and whole escape sequences, so joining pieces
  // never splits a character.
  static const char* pieces[] = {"ls -la /var/log\r\n", "\x1b[32mok\x1b[0m ", "日志文件 ",
                                 "🚀 ", "drwxr-xr-x  2 root root 4096 ", "\t| ", "\x1b[1;31mERR\x1b[0m\r\n"};
  std::string out;
  while (out.size() < size) out += pieces[rng() % std::size(pieces)];
  return out;
}

// A producer thread emits the events while this thread reads the stream until the closing "done"
// event, so the time covers emit, SSE writing and client reading together.
void EventStreamThroughput() {
  bridge::Registry registry;
  bridge::Emitter emitter;
  bridge::ServerOptions opt;
  opt.token = "bench";
  auto server = std::make_shared<bridge::Server>(registry, opt);
  if (!server->Start()) return;
  emitter.Attach(server);
  // The client connects here; the wait that follows keeps the first Emit from running before the
  // server counts the stream.
  testing_support::EventStream stream(server->Port(), opt.token);
  while (server->StreamClients() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));

  // A fixed seed gives the same payload sizes on every run.
  std::mt19937 rng(42);
  std::vector<std::string> payloads;
  // Sizes run from 4 KiB to just under 32 KiB, plus the overshoot of at most one piece.
  for (int i = 0; i < 64; ++i) payloads.push_back(TerminalPayload(rng, 4096 + rng() % (28 * 1024)));
  constexpr int kEvents = 20000;
  size_t payload_bytes = 0;
  // Uses the same rotation as the producer: event i carries payloads[i % 64].
  for (int i = 0; i < kEvents; ++i) payload_bytes += payloads[i % payloads.size()].size();

  auto start = Clock::now();
  std::thread producer([&] {
    for (int i = 0; i < kEvents; ++i) {
      emitter.Emit("terminal:output:local-1",
                   {{"sessionId", "local-1"}, {"data", payloads[i % payloads.size()]},
                    {"type", "data"}, {"timestamp", "2026-01-01T00:00:00Z"}});
    }
    emitter.Emit("done", nullptr);
  });
  size_t wire = 0;
  std::string msg;
  for (;;) {
    // Zero bytes means the stream ended before "done" arrived.
    size_t n = stream.NextMessageBytes(&msg);
    if (n == 0) break;
    wire += n;
    // A message can batch several events, so "done" is searched anywhere in it.
    if (msg.find("{\"name\":\"done\"") != std::string::npos) break;
  }
  double secs = std::chrono::duration<double>(Clock::now() - start).count();
  producer.join();
  fmt::print("event stream: {} events, {:.1f} MiB payload ({:.1f} MiB on the wire) in {:.3f} s: "
             "{:.0f} MB/s payload, {:.0f} events/s\n",
             kEvents, payload_bytes / 1048576.0, wire / 1048576.0, secs,
             payload_bytes / secs / 1e6, kEvents / secs);
  emitter.Attach(nullptr);
  server->Stop();
}

// Linux only: the VmRSS line of /proc/<pid>/status, in KiB; stol skips the spaces and stops at "
// kB". Returns -1 if the line is not found.
long RssKiB(pid_t pid) {
  std::ifstream f(fmt::format("/proc/{}/status", pid));
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

void StartUp(const char* binary) {
  char dir_template[] = "/tmp/velmora-bench-XXXXXX";
  // The fresh directory serves as both data directory and HOME, so the binary starts with no saved
  // state.
  std::string dir = mkdtemp(dir_template);
  // Ports 20000 to 39999 by pid; for example, pid 41234 gives 21234.
  const uint16_t port = 20000 + static_cast<uint16_t>(getpid() % 20000);
  std::string data = "VELMORA_DATA_DIR=" + dir;
  std::string home = "HOME=" + dir;
  std::string token = "VELMORA_SERVE_TOKEN=bench-token";
  // Only these four variables reach the child.
  std::vector<std::string> env_s = {data, home, token, "PATH=/usr/bin:/bin"};
  std::vector<char*> envp;
  for (auto& e : env_s) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string listen = fmt::format("127.0.0.1:{}", port);
  const char* argv[] = {binary, "--serve", "--listen", listen.c_str(), nullptr};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // Only the child's stdout goes to /dev/null; stderr stays inherited.
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  // Timed before the spawn, so the figure includes process start.
  auto start = Clock::now();
  pid_t pid;
  if (posix_spawn(&pid, binary, &fa, nullptr, const_cast<char**>(argv), envp.data()) != 0) {
    fmt::print("start-up: could not start {}\n", binary);
    return;
  }
  double first_ms = -1;
  // Up to 20,000 tries at least 500 us apart; first_ms stays -1 if no call ever returns 200.
  for (int i = 0; i < 20000; ++i) {
    auto r = testing_support::HttpRequest(
        port, "POST", "/bridge/call", R"({"name":"SettingsBind.GetTerminalFontSize","args":[]})",
        {{"Authorization", "Bearer bench-token"}});
    if (r.status == 200) {
      first_ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
      break;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(500));
  }
  // Lets the backend settle before reading its idle resident memory.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  long rss = RssKiB(pid);
  fmt::print("start-up: first answered bridge call after {:.1f} ms; idle backend resident {:.1f} MiB\n",
             first_ms, rss / 1024.0);
  kill(pid, SIGTERM);
  // Reaps the child before its directory is removed.
  waitpid(pid, nullptr, 0);
  std::system(fmt::format("rm -rf '{}'", dir).c_str());
}

}  // namespace

int main(int argc, char** argv) {
  EventStreamThroughput();
  // The binary path comes from the first argument, else the VELMORA_BINARY build definition.
  StartUp(argc > 1 ? argv[1] : VELMORA_BINARY);
  return 0;
}
