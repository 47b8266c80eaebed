/*
 * Supplies map-backed fingerprint, credential and host stores, which a World bundles and hands to
 * connection::DialHost so a test can dial a fixture host without a database. Exec drives one
 * channel of an open connection until its output ends. Listen opens a loopback listener on a
 * kernel-chosen port. BadServer and Relay each serve such a listener from a background thread that
 * polls with a short timeout, so the destructor's stop flag is noticed quickly before the thread
 * is joined and the listener closed. Tests set the public fail and lock flags on the adapters, or
 * call Cut and Stall on a Relay, to inject faults while a dial or session runs.
 */
#pragma once
// Shared pieces of the SSH suites: in-memory store adapters, a cuttable TCP relay (to drop a
// connection from outside), and misbehaving servers.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "connection/providers.h"
#include "connection/ssh_client.h"
#include "fixtures/sshd/sshd_fixture.h"
#include "store/errors.h"
#include "store/host.h"

namespace ssh_test {

// Skips when no sshd can run here, unless the run requires it (VELMORA_REQUIRE_SSHD=1, as the
// test script sets): then a fixture that cannot start fails the test.
#define REQUIRE_SSHD()                                                              \
  auto* sshd = testing_sshd::Sshd::Get();                                           \
  if (sshd == nullptr) {                                                            \
    if (testing_sshd::Sshd::Required())                                             \
      GTEST_FAIL() << "sshd fixture unavailable: " << testing_sshd::Sshd::Reason(); \
    GTEST_SKIP() << "sshd fixture unavailable: " << testing_sshd::Sshd::Reason();   \
  }

// Keeps host fingerprints in a map. An id with no entry reads as an empty string, not an error,
// while fail_get and fail_save make the matching calls fail with a store error text.
class MemFingerprints : public connection::FingerprintStore {
 public:
  core::Result<std::string> Get(const std::string& id) override {
    std::lock_guard lk(mu);
    if (fail_get) return core::Fail("database disk image is malformed");
    auto it = fp.find(id);
    return it == fp.end() ? std::string() : it->second;
  }
  core::Status Save(const std::string& id, const std::string& f) override {
    std::lock_guard lk(mu);
    // Counted before the failure check, so saves counts every attempt, including failed ones.
    ++saves;
    if (fail_save) return core::Fail("database is locked");
    fp[id] = f;
    return core::Ok();
  }
  // Returns a copy taken under the lock, so a test can inspect the map while another thread may
  // still be calling Save.
  std::map<std::string, std::string> Snapshot() {
    std::lock_guard lk(mu);
    return fp;
  }
  std::mutex mu;  // guards fp, saves, fail_save, fail_get
  std::map<std::string, std::string> fp;
  int saves = 0;
  bool fail_save = false;
  bool fail_get = false;
};

// While locked is set, every method fails with the same text before it touches the maps. A missing
// id in creds fails wrapped around store::ErrNoRows, but a missing kept passphrase yields an empty
// SecretString.
class MemCredentials : public connection::CredentialProvider {
 public:
  core::Result<connection::Credentials> GetDecrypted(const std::string& id) override {
    if (locked) return core::Fail("保险箱未解锁，请先输入主密码");
    auto it = creds.find(id);
    if (it == creds.end()) return core::FailWrap("获取凭据失败", store::ErrNoRows());
    return it->second.Clone();
  }
  core::Result<core::SecretString> KeptPassphrase(const std::string& id) override {
    if (locked) return core::Fail("保险箱未解锁，请先输入主密码");
    auto it = kept.find(id);
    return it == kept.end() ? core::SecretString() : it->second.Clone();
  }
  core::Status KeepPassphrase(const std::string& id, const core::SecretString& p) override {
    if (locked) return core::Fail("保险箱未解锁，请先输入主密码");
    kept[id] = p.Clone();
    // Only calls made while unlocked are counted, because the locked check returns first.
    ++keeps;
    return core::Ok();
  }
  std::map<std::string, connection::Credentials> creds;
  std::map<std::string, core::SecretString> kept;  // "remember"ed key passphrases
  int keeps = 0;
  bool locked = false;
};

// Unknown ids fail wrapped around store::ErrNoRows, the same way as a missing credential.
class MemHosts : public connection::HostProvider {
 public:
  core::Result<store::Host> GetHost(const std::string& id) override {
    auto it = hosts.find(id);
    if (it == hosts.end()) return core::FailWrap("获取主机失败", store::ErrNoRows());
    return it->second;
  }
  std::map<std::string, store::Host> hosts;
};

// The three adapters plus helpers to describe hosts of the fixture.
struct World {
  MemFingerprints fps;
  MemCredentials creds;
  MemHosts hosts;

  store::Host& AddHost(const std::string& id, int port, const std::string& user,
                       const std::string& auth, connection::Credentials c,
                       const std::string& jump = "") {
    store::Host h;
    h.id = id;
    h.name = "host " + id;
    h.type = "ssh";
    h.address = "127.0.0.1";
    h.port = port;
    h.username = user;
    h.auth_type = auth;
    h.jump_host = jump;
    hosts.hosts[id] = h;
    creds.creds[id] = std::move(c);
    return hosts.hosts[id];
  }
  // Uses at(), so an id that was never added throws std::out_of_range instead of returning an
  // error. The hosts adapter is passed both as the source of the host record and as the host
  // provider.
  core::Result<std::shared_ptr<ssh::SshConnection>> Dial(const std::string& id) {
    return connection::DialHost(core::Context::Background(), hosts.hosts.at(id), creds, fps, hosts);
  }
};

// Runs a command on a new channel and returns its whole output.
inline std::string Exec(ssh::SshConnection& c, const std::string& cmd) {
  // Failures become part of the returned text with an ERR prefix instead of aborting, so a test
  // compares a single string. A read error keeps the output gathered so far in front of it.
  auto ch = c.OpenSession();
  if (!ch) return "ERR open: " + ch.error().Message();
  if (auto st = (*ch)->RequestExec(cmd); !st) return "ERR exec: " + st.error().Message();
  std::string out;
  char buf[4096];
  while (true) {
    auto n = (*ch)->Read(buf, sizeof buf);
    if (!n) return out + "ERR read: " + n.error().Message();
    // A zero-byte read means the channel's output has ended.
    if (*n == 0) break;
    out.append(buf, *n);
  }
  return out;
}

// Binds port 0 on loopback so the kernel picks a free port, then reads the port back with
// getsockname into *port. Returns the listening descriptor, which the caller must close.
inline int Listen(int* port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  listen(fd, 16);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  *port = ntohs(a.sin_port);
  return fd;
}

// A loopback server that answers every connection with `greeting` and then closes it.
class BadServer {
 public:
  // The accept loop polls with a 50 ms timeout, so stop_ is noticed within about that time. Each
  // client receives greeting_ (nothing if it is empty) and is then closed, so it sees that text
  // followed by end of stream, or an immediate close.
  explicit BadServer(std::string greeting) : greeting_(std::move(greeting)) {
    fd_ = Listen(&port_);
    thread_ = std::thread([this] {
      while (!stop_) {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, 50) <= 0) continue;
        int c = accept(fd_, nullptr, nullptr);
        if (c < 0) continue;
        if (!greeting_.empty()) {
          ssize_t n = write(c, greeting_.data(), greeting_.size());
          (void)n;
        }
        close(c);
      }
    });
  }
  // stop_ is set and the thread joined before fd_ is closed, so the thread never polls or accepts
  // on a closed descriptor.
  ~BadServer() {
    stop_ = true;
    thread_.join();
    close(fd_);
  }
  int port() const { return port_; }

 private:
  std::string greeting_;
  int fd_ = -1, port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Relays loopback connections to a target port until Cut(), which drops every relayed
// connection at once (as a failing network would).
class Relay {
 public:
  explicit Relay(int target) : target_(target) {
    fd_ = Listen(&port_);
    thread_ = std::thread([this] { Loop(); });
  }
  ~Relay() {
    stop_ = true;
    thread_.join();
    close(fd_);
  }
  int port() const { return port_; }
  // Only sets the flag; the relay thread closes the pairs on its next loop pass. cut_ is never
  // cleared, so a connection accepted after Cut is dropped on the pass that follows.
  void Cut() { cut_ = true; }
  // Stops carrying bytes either way without closing anything: a network that went silent.
  void Stall() { stall_ = true; }

 private:
  // Each pass drops every pair if cut_ is set, and skips all other work while stall_ is set.
  // Otherwise it polls the listener and both ends of every pair for 20 ms, accepts and connects a
  // new pair, then copies whatever is readable in each direction. In fds, index 0 is the listener,
  // and pair i sits at 1+2i (client side) and 2+2i (target side).
  void Loop() {
    std::vector<std::pair<int, int>> pairs;
    while (!stop_) {
      if (cut_) {
        for (auto& [a, b] : pairs) {
          shutdown(a, SHUT_RDWR);
          shutdown(b, SHUT_RDWR);
          close(a);
          close(b);
        }
        pairs.clear();
      }
      std::vector<pollfd> fds{{fd_, POLLIN, 0}};
      // The cut check runs before this, so Cut still works while stalled. Nothing else is polled,
      // not even the listener, so bytes wait in kernel buffers and new connects wait in the
      // backlog.
      if (stall_) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        continue;
      }
      for (auto& [a, b] : pairs) {
        fds.push_back({a, POLLIN, 0});
        fds.push_back({b, POLLIN, 0});
      }
      if (poll(fds.data(), fds.size(), 20) <= 0) continue;
      // Only pairs that had pollfds this pass are serviced. The count is taken before a new pair
      // is added, because that pair has no entries in fds yet.
      const size_t polled = pairs.size();
      if (fds[0].revents & POLLIN) {
        // The target connect blocks. If accept or connect fails, both sockets are closed and the
        // client sees its connection end.
        int c = accept(fd_, nullptr, nullptr);
        int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<uint16_t>(target_));
        if (c >= 0 && connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
          pairs.emplace_back(c, s);
        } else {
          if (c >= 0) close(c);
          close(s);
        }
      }
      char buf[65536];
      for (size_t i = 0; i < polled; ++i) {
        for (int dir = 0; dir < 2; ++dir) {
          auto& pf = fds[1 + 2 * i + dir];
          // POLLHUP and POLLERR are handled like readable data, so the read below reports the end
          // of stream or the error.
          if (!(pf.revents & (POLLIN | POLLHUP | POLLERR))) continue;
          int from = dir == 0 ? pairs[i].first : pairs[i].second;
          int to = dir == 0 ? pairs[i].second : pairs[i].first;
          ssize_t n = read(from, buf, sizeof buf);
          // Passes the half-close on by shutting only the write side of the other socket. The pair
          // stays in pairs and is polled again on later passes.
          if (n <= 0) {
            shutdown(to, SHUT_WR);
            continue;
          }
          // Loops over partial writes; a failed write drops the rest of this chunk.
          for (ssize_t off = 0; off < n;) {
            ssize_t w = write(to, buf + off, static_cast<size_t>(n - off));
            if (w <= 0) break;
            off += w;
          }
        }
      }
    }
    // Pairs still open when the relay stops are closed without a shutdown.
    for (auto& [a, b] : pairs) {
      close(a);
      close(b);
    }
  }
  int target_;
  int fd_ = -1, port_ = 0;
  // Written by test threads and read by the relay thread, hence atomic; none of them is ever
  // reset.
  std::atomic<bool> stop_{false}, cut_{false}, stall_{false};
  std::thread thread_;
};

}  // namespace ssh_test
