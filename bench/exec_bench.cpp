// Background command round trip over SSH: ExecuteCommand of `true` on an exec channel of an
// open session's connection, beside `ssh host true` through an open OpenSSH ControlMaster
// connection to the same sshd. Prints p50/p99 of both; asserts nothing.
// Usage: exec_bench [runs]   (default 500)
#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "bench_support.h"
#include "connection/session_manager.h"
#include "fixtures/sshd/sshd_fixture.h"

// The process environment, which posix_spawnp passes unchanged to every child, so ssh is found on
// this process's PATH and sees its HOME.
extern char** environ;

namespace {

using bench_support::Clock;
using bench_support::Creds;
using bench_support::Fps;
using bench_support::Hosts;
using bench_support::Ms;
using bench_support::Pct;

// Runs argv (looked up on PATH) with its output discarded; answers the exit status.
int Spawn(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  // posix_spawnp takes non-const char pointers; they point into args, which outlives the call
  // because Spawn waits for the child before returning.
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // All three standard streams go to /dev/null, so the child's output never mixes with the printed
  // figures and any read from stdin ends at once.
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  // A spawn failure gives -1, which no exit status in 0..255 can be, so callers checking for 0
  // treat it as failure.
  if (rc != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  // A child ended by a signal also gives -1.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void Print(const char* what, const std::vector<double>& v) {
  std::printf("%-44s p50 %7.3f ms   p99 %7.3f ms   (%zu runs)\n", what, Pct(v, 0.50), Pct(v, 0.99),
              v.size());
}

}  // namespace

int main(int argc, char** argv) {
  // A given count is raised to at least 10, and a non-numeric argument reads as 0, so "exec_bench
  // 3" and "exec_bench x" both take 10 samples.
  const int runs = argc > 1 ? std::max(10, std::atoi(argv[1])) : 500;
  auto* sshd = testing_sshd::Sshd::Get();
  if (!sshd) {
    std::printf("exec_bench: sshd fixture unavailable: %s\n", testing_sshd::Sshd::Reason().c_str());
    // Exits with 0 so a machine without the fixture skips the bench instead of failing it.
    return 0;
  }
  const int port = sshd->Port("main");
  auto fps = std::make_shared<Fps>();
  auto creds = std::make_shared<Creds>();
  creds->c.private_key = core::SecretString(sshd->Key("ed25519"));
  auto hosts = std::make_shared<Hosts>();
  core::Logger quiet(nullptr, nullptr);
  connection::Manager m(nullptr, creds, fps, hosts, &quiet);
  const store::Host host = bench_support::BenchHost("127.0.0.1", port, sshd->User());
  auto sid = m.ConnectSSH(core::Context::Background(), host);
  if (!sid) {
    std::printf("connect failed: %s\n", sid.error().Message().c_str());
    return 1;
  }
  m.SignalReady(*sid);

  std::vector<double> ours;
  // 20 extra rounds run first and are dropped: with 500 runs, 520 commands run and 500 samples are
  // kept.
  for (int i = 0; i < runs + 20; ++i) {
    auto t0 = Clock::now();
    auto r = m.ExecuteCommand(core::Context::Background(), "bench", *sid, "true");
    double ms = Ms(Clock::now() - t0);
    // Any failure ends the bench before anything is printed, since a partial sample would skew the
    // comparison.
    if (r.error) {
      std::printf("ExecuteCommand failed: %s\n", r.error->Message().c_str());
      return 1;
    }
    if (i >= 20) ours.push_back(ms);  // the first runs warm up both sides
  }

  // mkdtemp fills in the XXXXXX in place, giving a fresh directory for the control socket.
  char dir_tmpl[] = "/tmp/vm-cm-XXXXXX";
  const std::string dir = mkdtemp(dir_tmpl);
  const std::string sock = dir + "/cm";
  const std::string key = sshd->Dir() + "/keys/id_ed25519";
  // Host key checks and the known-hosts file are bypassed and BatchMode forbids prompts, so ssh
  // never stops for input; -S points the master and every client at the same socket.
  const std::vector<std::string> common = {"-q",
                                           "-o",
                                           "StrictHostKeyChecking=no",
                                           "-o",
                                           "UserKnownHostsFile=/dev/null",
                                           "-o",
                                           "BatchMode=yes",
                                           "-i",
                                           key,
                                           "-p",
                                           std::to_string(port),
                                           "-S",
                                           sock};
  auto ssh = [&](std::vector<std::string> extra, std::vector<std::string> tail) {
    std::vector<std::string> a = {"ssh"};
    a.insert(a.end(), common.begin(), common.end());
    a.insert(a.end(), extra.begin(), extra.end());
    a.push_back(sshd->User() + "@127.0.0.1");
    a.insert(a.end(), tail.begin(), tail.end());
    return a;
  };
  // -M makes this ssh the master, -N runs no command, and -f sends it to the background after
  // authentication, so Spawn returns with the master still up; ControlPersist=yes keeps it open
  // between clients.
  if (Spawn(ssh({"-M", "-f", "-N", "-o", "ControlPersist=yes"}, {})) != 0) {
    std::printf("ssh ControlMaster failed to start\n");
    return 1;
  }
  std::vector<double> theirs;
  for (int i = 0; i < runs + 20; ++i) {
    auto t0 = Clock::now();
    int rc = Spawn(ssh({}, {"true"}));
    double ms = Ms(Clock::now() - t0);
    // Unlike the loop above, a failure only stops sampling, so the master is still shut down and
    // any samples gathered are still printed.
    if (rc != 0) {
      std::printf("ssh true failed (%d)\n", rc);
      break;
    }
    if (i >= 20) theirs.push_back(ms);
  }
  // -O exit asks the master on the socket to end; rmdir removes the directory only if it is empty
  // by then.
  Spawn(ssh({"-O", "exit"}, {}));
  rmdir(dir.c_str());

  std::printf("command round trip of `true` over SSH (loopback sshd)\n");
  Print("ExecuteCommand on the open session", ours);
  // Empty when ssh failed during the warm-up rounds, in which case its line is left out.
  if (!theirs.empty()) Print("ssh host true via ControlMaster", theirs);
  return 0;
}
