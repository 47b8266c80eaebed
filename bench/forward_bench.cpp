// Port forwards: throughput of one large download through a local forward and through a
// dynamic (SOCKS5) forward of the app, beside `ssh -L` and `ssh -D` to the same sshd in the
// same run, and the connect latency each adds per new client (connect to first byte, p50/p99).
// Prints figures; asserts nothing.
// Usage: forward_bench [MiB] [clients]   (default 256 MiB, 200 clients)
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

void Report(const char* what, double secs, uint64_t size, const std::vector<double>& lat) {
  if (secs < 0) {
    std::printf("%-26s transfer failed\n", what);
    return;
  }
  std::printf("%-26s %8.1f MiB/s   connect p50 %6.3f ms  p99 %6.3f ms  (%zu clients)\n", what,
              static_cast<double>(size) / (1 << 20) / secs, lat.empty() ? 0 : Pct(lat, 0.5),
              lat.empty() ? 0 : Pct(lat, 0.99), lat.size());
}

}  // namespace

int main(int argc, char** argv) {
  const uint64_t mib = argc > 1 ? std::max(1, std::atoi(argv[1])) : 256;
  const int clients = argc > 2 ? std::max(1, std::atoi(argv[2])) : 200;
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

  std::printf("forward_bench: %llu MiB per transfer, %d new clients for the latency\n",
              static_cast<unsigned long long>(mib), clients);
  Report("velmora local forward", Download(lport, false, 0, size), size,
         Latency(lport, false, 0, clients));
  Report("ssh -L", Download(olport, false, 0, size), size, Latency(olport, false, 0, clients));
  Report("velmora dynamic (SOCKS5)", Download(dport, true, src.port(), size), size,
         Latency(dport, true, src.port(), clients));
  Report("ssh -D (SOCKS5)", Download(odport, true, src.port(), size), size,
         Latency(odport, true, src.port(), clients));

  if (l > 0) kill(l, SIGTERM);
  if (d > 0) kill(d, SIGTERM);
  if (l > 0) waitpid(l, nullptr, 0);
  if (d > 0) waitpid(d, nullptr, 0);
  mgr.Shutdown();
  store::Close();
  std::filesystem::remove_all(dir);
  return 0;
}
