// SSH figures against the private sshd fixture, beside OpenSSH's own client on the same
// server: time to an interactive prompt, terminal output throughput, keystroke echo latency.
// Prints figures; asserts nothing.
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench_support.h"
#include "connection/ssh_client.h"
#include "fixtures/sshd/sshd_fixture.h"
#include "terminal/ssh_terminal.h"

namespace {

using bench_support::Clock;
using bench_support::Creds;
using bench_support::Fps;
using bench_support::Hosts;
using bench_support::Median;
using bench_support::Ms;
using bench_support::Pct;

// Returns wall-clock milliseconds for one shell command, including the shell's own start-up. The
// exit code is ignored, so a failing command still yields a time.
double TimeShell(const std::string& cmd) {
  auto t0 = Clock::now();
  int rc = std::system(cmd.c_str());
  (void)rc;
  return Ms(Clock::now() - t0);
}

// Reads the terminal until `want` has been seen; returns bytes read.
size_t ReadUntil(terminal::Terminal& t, const std::string& want, std::string* tail = nullptr) {
  size_t total = 0;
  std::string window;
  while (true) {
    auto item = t.Read().Receive();
    // An empty item ends the read, and the count so far is returned even though `want` never came.
    if (!item) return total;
    if (item->type != terminal::kOutputData) continue;
    total += item->data.size();
    window += item->data;
    if (window.find(want) != std::string::npos) {
      if (tail) *tail = window;
      return total;
    }
    // Once the window passes 4096 bytes it is cut to its last 64. This bounds memory while keeping
    // enough overlap to find a marker shorter than 64 bytes that is split across two chunks.
    if (window.size() > 4096) window.erase(0, window.size() - 64);
  }
}

}  // namespace

int main() {
  // Without the fixture the bench exits 0 with a reason, so a missing sshd counts as a skip rather
  // than a failure.
  auto* sshd = testing_sshd::Sshd::Get();
  if (!sshd) {
    std::printf("ssh_bench: sshd fixture unavailable: %s\n", testing_sshd::Sshd::Reason().c_str());
    return 0;
  }
  const int port = sshd->Port("main");
  const std::string key_path = sshd->Dir() + "/keys/id_ed25519";
  // This is the OpenSSH command for comparison. Host keys are neither checked nor recorded, and
  // BatchMode forbids prompts, so every run is non-interactive.
  const std::string ssh =
      "ssh -q -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null "
      "-o BatchMode=yes -i " +
      key_path + " -p " + std::to_string(port) + " " + sshd->User() + "@127.0.0.1";
  const store::Host host = bench_support::BenchHost("127.0.0.1", port, sshd->User());
  Fps fps;
  Creds creds;
  creds.c.private_key = core::SecretString(sshd->Key("ed25519"));
  Hosts hosts;
  // The empty quotes split the marker in the typed command. The echoed input reads rea''dy-1, so
  // only the shell's output contains ready-1 for ReadUntil to match; __E''ND__ below works the
  // same way.
  const std::string prompt_cmd = "export PS1='velmora-prompt> '; echo rea''dy-1\n";

  // 1. Time to an interactive prompt.
  std::vector<double> ours, theirs;
  // Runs seven rounds, so Median takes index 3 of the sorted times. Our time stops at the first "$
  // " in the output; OpenSSH's stops when ssh -tt true exits.
  for (int i = 0; i < 7; ++i) {
    auto t0 = Clock::now();
    auto conn = connection::DialHost(core::Context::Background(), host, creds, fps, hosts);
    if (!conn) {
      std::printf("connect failed: %s\n", conn.error().Message().c_str());
      return 1;
    }
    auto term = terminal::NewSSHTerminal("bench", "bench", *conn, 120, 40);
    if (!term) return 1;
    (*term)->SignalReady();
    ReadUntil(**term, "$ ");
    ours.push_back(Ms(Clock::now() - t0));
    (*term)->Close();
    theirs.push_back(TimeShell(ssh + " -tt true >/dev/null 2>&1"));
  }
  std::printf("prompt: velmora %.1f ms (median of %zu), ssh -tt true %.1f ms\n", Median(ours),
              ours.size(), Median(theirs));

  // 1b. The same with agent authentication: both clients take the key from the fixture's
  // ssh-agent (ours through SSH_AUTH_SOCK, as a host of auth type "agent" does).
  if (const std::string agent = sshd->AgentSocket(); !agent.empty()) {
    ::setenv("SSH_AUTH_SOCK", agent.c_str(), 1);
    // Uses the same host with auth type agent and empty credentials, so no key is handed over
    // directly.
    store::Host agent_host = host;
    agent_host.auth_type = store::kAuthAgent;
    Creds none;
    // There is no -i here and IdentitiesOnly=no, so OpenSSH offers the agent's keys.
    const std::string ssh_agent =
        "SSH_AUTH_SOCK=" + agent +
        " ssh -q -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null"
        " -o BatchMode=yes -o IdentitiesOnly=no -p " +
        std::to_string(port) + " " + sshd->User() + "@127.0.0.1";
    std::vector<double> ours_agent, theirs_agent;
    for (int i = 0; i < 7; ++i) {
      auto t0 = Clock::now();
      auto conn = connection::DialHost(core::Context::Background(), agent_host, none, fps, hosts);
      if (!conn) {
        std::printf("agent connect failed: %s\n", conn.error().Message().c_str());
        // A failed agent dial ends this loop rather than the program. With no samples, the agent
        // line is not printed.
        break;
      }
      auto term = terminal::NewSSHTerminal("bench", "bench", *conn, 120, 40);
      if (!term) return 1;
      (*term)->SignalReady();
      ReadUntil(**term, "$ ");
      ours_agent.push_back(Ms(Clock::now() - t0));
      (*term)->Close();
      theirs_agent.push_back(TimeShell(ssh_agent + " -tt true >/dev/null 2>&1"));
    }
    if (!ours_agent.empty()) {
      std::printf("prompt (agent): velmora %.1f ms (median of %zu), ssh -tt true %.1f ms\n",
                  Median(ours_agent), ours_agent.size(), Median(theirs_agent));
    }
    ::unsetenv("SSH_AUTH_SOCK");
  } else {
    std::printf("prompt (agent): skipped, the fixture's ssh-agent did not start\n");
  }

  // 2. Output throughput: cat of a 200 MiB text file through the SSH terminal.
  const std::string file = sshd->Dir() + "/bench-200m.txt";
  // 150 MiB of random bytes (157286400 = 150 × 1048576), base64-encoded, grows by 4/3 to 200 MiB
  // of text plus a newline every 100 characters. The chmods let the fixture's login user reach and
  // read the file.
  int made = std::system(("head -c 157286400 /dev/urandom | base64 -w 100 > " + file +
                          " && chmod 644 " + file + " && chmod 755 " + sshd->Dir())
                             .c_str());
  if (made != 0) return 1;
  struct stat sb {};
  stat(file.c_str(), &sb);
  // The size comes from stat, so OpenSSH's rates use the real file size, newlines included.
  const double file_mib = static_cast<double>(sb.st_size) / 1048576.0;
  auto conn = connection::DialHost(core::Context::Background(), host, creds, fps, hosts);
  if (!conn) return 1;
  auto term = terminal::NewSSHTerminal("bench", "bench", *conn, 120, 40);
  if (!term) return 1;
  auto& t = **term;
  t.SignalReady();
  // Waiting for ready-1 consumes the shell's start-up output before the clock starts.
  t.Write(prompt_cmd);
  ReadUntil(t, "ready-1");
  auto t0 = Clock::now();
  t.Write("cat " + file + "; echo __E''ND__\n");
  // `bytes` counts everything the terminal returned up to the marker, including the echoed
  // command, so our rate uses it rather than the file size.
  size_t bytes = ReadUntil(t, "__END__");
  double ours_s = Ms(Clock::now() - t0) / 1000.0;
  double theirs_s = TimeShell(ssh + " cat " + file + " >/dev/null") / 1000.0;
  // Like for like: OpenSSH through a pseudo-terminal on the server too, as a terminal tab is.
  double theirs_tty_s = TimeShell(ssh + " -tt cat " + file + " >/dev/null 2>&1") / 1000.0;
  std::printf(
      "throughput: velmora terminal %.1f MiB/s (%.1f MiB in %.2f s), ssh -tt cat %.1f MiB/s, "
      "ssh cat (no pty) %.1f MiB/s\n",
      static_cast<double>(bytes) / ours_s / 1048576.0, static_cast<double>(bytes) / 1048576.0,
      ours_s, file_mib / theirs_tty_s, file_mib / theirs_s);
  // Drains the prompt and anything else left after __END__ before the echo test starts.
  t.Write("echo rea''dy-2\n");
  ReadUntil(t, "ready-2");

  // 3. Keystroke echo round trip.
  std::vector<double> rtt;
  // Sends 300 keys cycling through a–z, and each key waits for its own letter to come back as
  // echo.
  for (int i = 0; i < 300; ++i) {
    char c = static_cast<char>('a' + i % 26);
    auto k0 = Clock::now();
    t.Write(std::string(1, c));
    ReadUntil(t, std::string(1, c));
    rtt.push_back(Ms(Clock::now() - k0));
    if (i % 50 == 49) t.Write("\x15");  // clear the line now and then
  }
  std::printf("keystroke echo: p50 %.3f ms, p99 %.3f ms (%zu keys)\n", Pct(rtt, 0.5),
              Pct(rtt, 0.99), rtt.size());
  t.Close();
  std::remove(file.c_str());
  return 0;
}
