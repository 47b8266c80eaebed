// Port forwards: throughput of one large download through a local forward and through a
// dynamic (SOCKS5) forward of the app, beside `ssh -L` and `ssh -D` to the same sshd in the
// same run, the connect latency each adds per new client (connect to first byte, p50/p99),
// and the CPU time the forwarding side spent per MiB moved (the app's SSH loop threads; the
// whole ssh process). The machine may be shared: several rounds run, the order of the app
// and ssh alternating, and the medians are printed with the ratios. Asserts nothing.
// Usage: forward_bench [MiB] [clients] [rounds]   (default 256 MiB, 200 clients, 3 rounds)
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "connection/ssh_client.h"
#include "fixtures/sshd/sshd_fixture.h"
#include "forward/manager.h"
#include "store/database.h"
#include "store/forward_repo.h"
#include "store/host_repo.h"

extern char** environ;

namespace {

using bench_support::Clock;
using bench_support::Ms;
using bench_support::Pct;

int ListenAny(int* port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  listen(fd, 512);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  *port = ntohs(a.sin_port);
  return fd;
}

int FreePort() {
  int p = 0;
  close(ListenAny(&p));
  return p;
}

int Dial(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Sends `size` bytes to each client it accepts (the size is the first 8 bytes the client
// sends), one thread per client.
class Source {
 public:
  Source() {
    fd_ = ListenAny(&port_);
    thread_ = std::thread([this] {
      while (!stop_) {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0) continue;
        int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) continue;
        std::thread([c] {
          uint64_t size = 0;
          if (recv(c, &size, sizeof size, MSG_WAITALL) != sizeof size) {
            close(c);
            return;
          }
          static const std::string block(1 << 20, 'x');
          while (size > 0) {
            ssize_t n = send(c, block.data(), std::min<uint64_t>(size, block.size()), MSG_NOSIGNAL);
            if (n <= 0) break;
            size -= static_cast<uint64_t>(n);
          }
          shutdown(c, SHUT_WR);
          char b[64];
          while (read(c, b, sizeof b) > 0) {
          }
          close(c);
        }).detach();
      }
    });
  }
  ~Source() {
    stop_ = true;
    thread_.join();
    close(fd_);
  }
  int port() const { return port_; }

 private:
  int fd_ = -1, port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// A connection through the proxy at port: SOCKS5 to 127.0.0.1:target when socks, else plain.
int Open(int port, bool socks, int target) {
  int fd = Dial(port);
  if (fd < 0 || !socks) return fd;
  unsigned char req[] = {5,
                         1,
                         0,
                         5,
                         1,
                         0,
                         1,
                         127,
                         0,
                         0,
                         1,
                         static_cast<unsigned char>(target >> 8),
                         static_cast<unsigned char>(target & 0xff)};
  if (send(fd, req, sizeof req, MSG_NOSIGNAL) != sizeof req) return close(fd), -1;
  unsigned char rep[12];
  if (recv(fd, rep, 12, MSG_WAITALL) != 12 || rep[3] != 0) return close(fd), -1;
  return fd;
}

// Seconds for `size` bytes through the proxy; negative on failure.
double Download(int port, bool socks, int target, uint64_t size) {
  auto t0 = Clock::now();
  int fd = Open(port, socks, target);
  if (fd < 0) return -1;
  send(fd, &size, sizeof size, MSG_NOSIGNAL);
  std::vector<char> buf(1 << 20);
  uint64_t got = 0;
  while (true) {
    ssize_t n = read(fd, buf.data(), buf.size());
    if (n <= 0) break;
    got += static_cast<uint64_t>(n);
  }
  close(fd);
  if (got != size) return -1;
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// Connect to first byte, per new client.
std::vector<double> Latency(int port, bool socks, int target, int clients) {
  std::vector<double> out;
  for (int i = 0; i < clients; ++i) {
    auto t0 = Clock::now();
    int fd = Open(port, socks, target);
    if (fd < 0) continue;
    uint64_t one = 1;
    send(fd, &one, sizeof one, MSG_NOSIGNAL);
    char b;
    if (read(fd, &b, 1) == 1) out.push_back(Ms(Clock::now() - t0));
    close(fd);
  }
  return out;
}

pid_t SpawnSsh(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawnp(&pid, "ssh", nullptr, nullptr, argv.data(), environ) != 0) return -1;
  return pid;
}

// Waits until something accepts on port (the forward or ssh is listening).
bool WaitListening(int port) {
  for (int i = 0; i < 200; ++i) {
    int fd = Dial(port);
    if (fd >= 0) {
      close(fd);
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

struct Dialer : forward::HostDialer {
  store::Host host;
  bench_support::Creds creds;
  bench_support::Fps fps;
  bench_support::Hosts hosts;
  core::Result<std::shared_ptr<ssh::SshConnection>> Dial(const core::Context& ctx,
                                                         const std::string&) override {
    return connection::DialHost(ctx, host, creds, fps, hosts);
  }
};

// Nanoseconds on a CPU from a schedstat file ("/proc/.../schedstat": run time first).
uint64_t RunNs(const std::string& schedstat) {
  std::ifstream f(schedstat);
  uint64_t ns = 0;
  f >> ns;
  return ns;
}

// CPU time of the app's forwarding side: every SSH loop thread of this process.
uint64_t AppForwardingNs() {
  uint64_t total = 0;
  for (auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(e.path() / "comm");
    std::string name;
    std::getline(comm, name);
    if (name == "ssh-io") total += RunNs(e.path() / "schedstat");
  }
  return total;
}

struct Figures {
  double mib_s = -1;       // negative: the transfer failed
  double cpu_ms_mib = -1;  // forwarding side's CPU per MiB moved
  double p50 = 0, p99 = 0;
};

// One transfer and the latency sample through the proxy at port; cpu() reads the forwarding
// side's CPU nanoseconds.
Figures Measure(int port, bool socks, int target, uint64_t size, int clients,
                const std::function<uint64_t()>& cpu) {
  Figures f;
  const uint64_t c0 = cpu();
  const double secs = Download(port, socks, target, size);
  const uint64_t c1 = cpu();
  if (secs > 0) {
    const double mib = static_cast<double>(size) / (1 << 20);
    f.mib_s = mib / secs;
    f.cpu_ms_mib = static_cast<double>(c1 - c0) / 1e6 / mib;
  }
  auto lat = Latency(port, socks, target, clients);
  if (!lat.empty()) {
    f.p50 = Pct(lat, 0.5);
    f.p99 = Pct(lat, 0.99);
  }
  return f;
}

void Print(const std::string& what, const Figures& f) {
  if (f.mib_s < 0) {
    std::printf("  %-26s transfer failed\n", what.c_str());
    return;
  }
  std::printf("  %-26s %8.1f MiB/s  %6.2f CPU ms/MiB  connect p50 %6.3f ms  p99 %7.3f ms\n",
              what.c_str(), f.mib_s, f.cpu_ms_mib, f.p50, f.p99);
}

}  // namespace

int main(int argc, char** argv) {
  const uint64_t mib = argc > 1 ? std::max(1, std::atoi(argv[1])) : 256;
  const int clients = argc > 2 ? std::max(1, std::atoi(argv[2])) : 200;
  const int rounds = argc > 3 ? std::max(1, std::atoi(argv[3])) : 3;
  const uint64_t size = mib << 20;
  signal(SIGPIPE, SIG_IGN);
  auto* sshd = testing_sshd::Sshd::Get();
  if (!sshd) {
    std::printf("forward_bench: sshd fixture unavailable: %s\n",
                testing_sshd::Sshd::Reason().c_str());
    return 0;
  }
  const int sport = sshd->Port("main");
  Source src;

  char dir_tmpl[] = "/tmp/vm-fwd-XXXXXX";
  const std::string dir = mkdtemp(dir_tmpl);
  if (auto st = store::Init(dir + "/velmora.db"); !st) {
    std::printf("store: %s\n", st.error().Message().c_str());
    return 1;
  }
  auto dialer = std::make_shared<Dialer>();
  dialer->host = bench_support::BenchHost("127.0.0.1", sport, sshd->User());
  dialer->creds.c.private_key = core::SecretString(sshd->Key("ed25519"));
  store::Host h = dialer->host;
  (void)store::AddHost(h);
  forward::Manager mgr(core::Context::Background(), nullptr, dialer);
  auto save = [&](const char* kind, int port) {
    store::ForwardRule r;
    r.host_id = "bench";
    r.kind = kind;
    r.bind_address = "127.0.0.1";
    r.bind_port = port;
    if (std::string(kind) == "local") {
      r.target_host = "127.0.0.1";
      r.target_port = src.port();
    }
    return *store::SaveForward(r);
  };
  const int lport = FreePort(), dport = FreePort();
  auto lid = save("local", lport), did = save("dynamic", dport);
  if (!mgr.Start(lid) || !mgr.Start(did) || !WaitListening(lport) || !WaitListening(dport)) {
    std::printf("forwards did not start\n");
    return 1;
  }
  // The listener is bound before the connection is up: wait for a first stream through it.
  while (Download(lport, false, 0, 1) < 0)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  while (Download(dport, true, src.port(), 1) < 0)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));

  const std::string key = sshd->Dir() + "/keys/id_ed25519";
  const int olport = FreePort(), odport = FreePort();
  std::vector<std::string> common = {"ssh",
                                     "-q",
                                     "-N",
                                     "-o",
                                     "StrictHostKeyChecking=no",
                                     "-o",
                                     "UserKnownHostsFile=/dev/null",
                                     "-o",
                                     "BatchMode=yes",
                                     "-i",
                                     key,
                                     "-p",
                                     std::to_string(sport)};
  auto with = [&](std::vector<std::string> extra) {
    auto a = common;
    a.insert(a.end(), extra.begin(), extra.end());
    a.push_back(sshd->User() + "@127.0.0.1");
    return a;
  };
  pid_t l =
      SpawnSsh(with({"-L", std::to_string(olport) + ":127.0.0.1:" + std::to_string(src.port())}));
  pid_t d = SpawnSsh(with({"-D", "127.0.0.1:" + std::to_string(odport)}));
  WaitListening(olport);
  WaitListening(odport);
  while (Download(olport, false, 0, 1) < 0)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));

  std::printf("forward_bench: %llu MiB per transfer, %d new clients for the latency, %d rounds\n",
              static_cast<unsigned long long>(mib), clients, rounds);
  auto ssh_cpu = [](pid_t pid) {
    return [pid] { return RunNs("/proc/" + std::to_string(pid) + "/schedstat"); };
  };
  struct Case {
    std::string name;
    int port;
    bool socks;
    std::function<uint64_t()> cpu;
  };
  const Case cases[4] = {
      {"velmora local forward", lport, false, AppForwardingNs},
      {"ssh -L", olport, false, ssh_cpu(l)},
      {"velmora dynamic (SOCKS5)", dport, true, AppForwardingNs},
      {"ssh -D (SOCKS5)", odport, true, ssh_cpu(d)},
  };
  std::map<std::string, std::vector<Figures>> all;
  for (int round = 0; round < rounds; ++round) {
    std::printf("round %d\n", round + 1);
    // Pairs in turn (local, then dynamic); within a pair the app goes first in even rounds.
    for (int pair = 0; pair < 2; ++pair) {
      for (int k = 0; k < 2; ++k) {
        const Case& c = cases[pair * 2 + ((round % 2 == 0) ? k : 1 - k)];
        Figures f = Measure(c.port, c.socks, src.port(), size, clients, c.cpu);
        Print(c.name, f);
        all[c.name].push_back(f);
      }
    }
  }
  // Medians of what succeeded, then the app's figure over ssh's.
  auto median = [](const std::vector<Figures>& v, double Figures::*m) {
    std::vector<double> xs;
    for (auto& f : v) {
      if (f.mib_s >= 0) xs.push_back(f.*m);
    }
    return xs.empty() ? 0.0 : bench_support::Median(xs);
  };
  std::printf("medians of %d rounds\n", rounds);
  std::map<std::string, Figures> med;
  for (const Case& c : cases) {
    Figures f;
    f.mib_s = median(all[c.name], &Figures::mib_s);
    f.cpu_ms_mib = median(all[c.name], &Figures::cpu_ms_mib);
    f.p50 = median(all[c.name], &Figures::p50);
    f.p99 = median(all[c.name], &Figures::p99);
    med[c.name] = f;
    Print(c.name, f);
  }
  auto ratio = [](double a, double b) { return b > 0 ? a / b : 0.0; };
  for (int pair = 0; pair < 2; ++pair) {
    const Figures& app = med[cases[pair * 2].name];
    const Figures& ssh = med[cases[pair * 2 + 1].name];
    std::printf("  %-26s throughput %.2fx   CPU per MiB %.2fx   connect p50 %.2fx  (app / ssh)\n",
                pair == 0 ? "local vs ssh -L" : "dynamic vs ssh -D", ratio(app.mib_s, ssh.mib_s),
                ratio(app.cpu_ms_mib, ssh.cpu_ms_mib), ratio(app.p50, ssh.p50));
  }

  if (l > 0) kill(l, SIGTERM);
  if (d > 0) kill(d, SIGTERM);
  if (l > 0) waitpid(l, nullptr, 0);
  if (d > 0) waitpid(d, nullptr, 0);
  mgr.Shutdown();
  store::Close();
  std::filesystem::remove_all(dir);
  return 0;
}
