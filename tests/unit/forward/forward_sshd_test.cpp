// Port forwards against the OpenSSH fixture: curl through local, dynamic and remote forwards
// to a small HTTP server (parallel clients, a large body checked by digest), the server's
// refusal when forwarding is off, a server restart (reconnecting, then active on the same
// listener), the SOCKS edge cases (garbage, a silent client, the connection cap), and no
// descriptor left once the forwards stopped.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <malloc.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <sstream>
#include <thread>

#include "bridge/emitter.h"
#include "bridge/events.h"
#include "forward/manager.h"
#include "forward/rule.h"
#include "platform/net.h"
#include "store/forward_repo.h"
#include "store/host_repo.h"
#include "unit/ssh/ssh_test_support.h"
#include "unit/store/store_fixture.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Answers GET /<size> with that many bytes of a fixed pseudo-random body (the body for the
// largest size is kept), one thread per connection.
class HttpServer {
 public:
  explicit HttpServer(size_t max_body) : body_(max_body, '\0') {
    std::mt19937 rng(7);
    for (auto& c : body_) c = static_cast<char>(rng());
    fd_ = ssh_test::Listen(&port_);
    thread_ = std::thread([this] { Loop(); });
  }
  ~HttpServer() {
    stop_ = true;
    thread_.join();
    for (auto& t : conns_) t.join();
    close(fd_);
  }
  int port() const { return port_; }
  std::string Body(size_t n) const { return body_.substr(0, n); }
  static bool WriteAll(int c, std::string_view data) {
    for (size_t off = 0; off < data.size();) {
      ssize_t w = write(c, data.data() + off, data.size() - off);
      if (w <= 0) return false;
      off += static_cast<size_t>(w);
    }
    return true;
  }

 private:
  void Loop() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      conns_.emplace_back([this, c] { Serve(c); });
    }
  }
  void Serve(int c) {
    std::string req;
    char buf[4096];
    while (req.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = read(c, buf, sizeof buf);
      if (n <= 0) break;
      req.append(buf, static_cast<size_t>(n));
    }
    size_t size = 0;
    if (req.rfind("GET /", 0) == 0) size = std::strtoull(req.c_str() + 5, nullptr, 10);
    size = std::min(size, body_.size());
    std::string head = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(size) +
                       "\r\nConnection: close\r\n\r\n";
    // Straight from the kept body, no copy: a memory figure of the test sees only the forward.
    if (WriteAll(c, head)) WriteAll(c, std::string_view(body_).substr(0, size));
    close(c);
  }
  std::string body_;
  int fd_ = -1, port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::vector<std::thread> conns_;  // joined at destruction (only the loop adds)
};

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string Sha256Of(const std::string& path) {
  std::string cmd = "sha256sum '" + path + "'";
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return "";
  char buf[128] = {0};
  std::string out = fgets(buf, sizeof buf, p) ? buf : "";
  pclose(p);
  return out.substr(0, 64);
}

// Reaches the fixture's servers with the test client key.
class FixtureDialer : public forward::HostDialer {
 public:
  core::Result<std::shared_ptr<ssh::SshConnection>> Dial(const core::Context& ctx,
                                                         const std::string& id) override {
    ++dials;
    std::lock_guard lk(mu);
    auto it = world.hosts.hosts.find(id);
    if (it == world.hosts.hosts.end()) return core::Fail("主机不存在: " + id);
    return connection::DialHost(ctx, it->second, world.creds, world.fps, world.hosts);
  }
  std::mutex mu;  // serialises dials (the world is filled before any forward starts)
  std::atomic<int> dials{0};
  ssh_test::World world;
};

// Collects "forward:status" events and waits for states.
class Statuses {
 public:
  explicit Statuses(bridge::Emitter& e) : e_(e) {
    id_ = e.Listen([this](const std::string& name, const json& data) {
      if (name != bridge::events::kForwardStatus) return;
      {
        std::lock_guard lk(mu_);
        seen_.push_back(data);
      }
      cv_.notify_all();
    });
  }
  ~Statuses() { e_.Unlisten(id_); }
  // The first status of forward id in state `state` after `from` events; the events count.
  json WaitFor(const std::string& id, const std::string& state, size_t* from = nullptr) {
    std::unique_lock lk(mu_);
    size_t i = from ? *from : 0;
    json found;
    cv_.wait_for(lk, 90s, [&] {
      for (; i < seen_.size(); ++i) {
        if (seen_[i]["id"] == id && seen_[i]["state"] == state) {
          found = seen_[i];
          return true;
        }
      }
      return false;
    });
    if (from) *from = i;
    return found;
  }
  std::vector<std::string> StatesOf(const std::string& id) {
    std::lock_guard lk(mu_);
    std::vector<std::string> out;
    for (auto& s : seen_) {
      if (s["id"] == id && (out.empty() || out.back() != s["state"])) out.push_back(s["state"]);
    }
    return out;
  }

 private:
  bridge::Emitter& e_;
  uint64_t id_ = 0;
  std::mutex mu_;  // guards seen_
  std::condition_variable cv_;
  std::vector<json> seen_;
};

// Bytes of heap in use by the whole process (the sanitizers' allocators count their own).
size_t HeapInUse() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  return __sanitizer_get_current_allocated_bytes();
#else
  return mallinfo2().uordblks;
#endif
}

// Waits until counter stops moving (the same value over half a second, after it moved at
// all); its last value. A stall has no event of its own, so this samples.
uint64_t WaitStalled(const std::function<uint64_t()>& counter) {
  uint64_t last = counter();
  int same = 0;
  for (int i = 0; i < 600 && same < 5; ++i) {
    std::this_thread::sleep_for(100ms);
    const uint64_t now = counter();
    same = (now == last && now > 0) ? same + 1 : 0;
    last = now;
  }
  return last;
}

// The open descriptors with what they are, for a failure message.
std::string Fds() {
  std::string out;
  for (auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    out += e.path().filename().string() + "->" +
           std::filesystem::read_symlink(e.path(), ec).string() + "\n";
  }
  return out;
}

int FreePort() {
  int port = 0;
  int fd = ssh_test::Listen(&port);
  close(fd);
  return port;
}

// Connects to 127.0.0.1:port; -1 when refused.
int ConnectTo(int port) {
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

// Reads until the peer closes; what it sent.
std::string ReadToEnd(int fd) {
  std::string out;
  char buf[4096];
  while (true) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

class ForwardSshd : public testutil::StoreTest {
 protected:
  void SetUp() override {
    testutil::StoreTest::SetUp();
    tmp_ = dir_.path();
  }
  void TearDown() override {
    mgr_.reset();
    testutil::StoreTest::TearDown();
  }
  // A saved host (database and dialer) for fixture server `server`.
  bool AddHost(const std::string& id, const std::string& server) {
    auto* sshd = testing_sshd::Sshd::Get();
    int port = sshd->Port(server);
    if (port == 0) return false;
    connection::Credentials c;
    c.private_key = core::SecretString(sshd->Key("ed25519"));
    dialer_->world.AddHost(id, port, sshd->User(), "private_key", std::move(c));
    store::Host h = dialer_->world.hosts.hosts[id];
    return store::AddHost(h).has_value();
  }
  std::string Save(json rule) {
    auto r = forward::DecodeRule(rule);
    EXPECT_TRUE(r) << r.error().Message();
    auto id = store::SaveForward(*r);
    EXPECT_TRUE(id) << id.error().Message();
    return *id;
  }
  forward::Manager& Mgr(forward::Options o = {}) {
    if (!mgr_) {
      o.backoff_min = 100ms;  // reconnects come quickly in tests
      mgr_ = std::make_unique<forward::Manager>(core::Context::Background(), &emitter_, dialer_, o);
    }
    return *mgr_;
  }
  int Curl(const std::string& args, const std::string& out) {
    std::string cmd = "curl -sf --max-time 120 -o '" + out + "' " + args;
    return std::system(cmd.c_str());
  }

  bridge::Emitter emitter_;
  std::shared_ptr<FixtureDialer> dialer_ = std::make_shared<FixtureDialer>();
  std::unique_ptr<forward::Manager> mgr_;
  std::string tmp_;
};

TEST_F(ForwardSshd, LocalForwardCarriesParallelClientsAndALargeBodyThenLeavesNothing) {
  REQUIRE_SSHD();
  ASSERT_TRUE(AddHost("h1", "main"));
  HttpServer http(64 << 20);
  const int lport = FreePort();
  // One connection first: what the SSH and crypto libraries open once per process stays.
  ASSERT_TRUE(dialer_->Dial(core::Context::Background(), "h1"));
  const int fds_before = platform::OpenDescriptorCount();
  Statuses st(emitter_);
  auto id = Save({{"hostId", "h1"},
                  {"kind", "local"},
                  {"bindPort", lport},
                  {"targetHost", "127.0.0.1"},
                  {"targetPort", http.port()}});
  ASSERT_TRUE(Mgr().Start(id));
  ASSERT_FALSE(st.WaitFor(id, "active").is_null()) << testing::PrintToString(st.StatesOf(id));

  const std::string url = "http://127.0.0.1:" + std::to_string(lport);
  ASSERT_EQ(Curl(url + "/67108864", tmp_ + "/big"), 0);
  std::ofstream(tmp_ + "/want", std::ios::binary) << http.Body(64 << 20);
  EXPECT_EQ(Sha256Of(tmp_ + "/big"), Sha256Of(tmp_ + "/want"));

  // 24 clients at once.
  std::string par = "cd '" + tmp_ +
                    "' && for i in $(seq 1 24); do curl -sf --max-time 120 -o p$i " + url +
                    "/100000 & done; wait";
  ASSERT_EQ(std::system(par.c_str()), 0);
  for (int i = 1; i <= 24; ++i) {
    EXPECT_EQ(Slurp(tmp_ + "/p" + std::to_string(i)), http.Body(100000)) << i;
  }
  auto s = Mgr().StatusOf(id);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->state, "active");
  EXPECT_GE(s->bytes_in, (64u << 20) + 24u * 100000u);
  EXPECT_GT(s->bytes_out, 0u);
  EXPECT_EQ(s->address, "127.0.0.1:" + std::to_string(lport));

  ASSERT_TRUE(Mgr().Stop(id));
  EXPECT_EQ(st.StatesOf(id).back(), "stopped");
  EXPECT_EQ(ConnectTo(lport), -1);  // the listener is gone
  EXPECT_TRUE(Mgr().ListActive().empty());
  EXPECT_EQ(platform::OpenDescriptorCount(), fds_before) << Fds();
}

// Counts what a client sends until its end of file. Mode "reply": then answers the count and
// closes. Mode "first": says hello and ends its own sending first, then counts (Received()).
class HalfCloseServer {
 public:
  explicit HalfCloseServer(bool reply_after_eof) : reply_(reply_after_eof) {
    fd_ = ssh_test::Listen(&port_);
    thread_ = std::thread([this] {
      int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      if (!reply_) {
        ssize_t w = write(c, "hello", 5);
        (void)w;
        shutdown(c, SHUT_WR);
      }
      size_t n = ReadToEnd(c).size();
      if (reply_) {
        std::string answer = "got " + std::to_string(n);
        ssize_t w = write(c, answer.data(), answer.size());
        (void)w;
      }
      {
        std::lock_guard lk(mu_);
        received_ = n;
        done_ = true;
      }
      cv_.notify_all();
      close(c);
    });
  }
  ~HalfCloseServer() {
    thread_.join();
    close(fd_);
  }
  int port() const { return port_; }
  size_t Received() {
    std::unique_lock lk(mu_);
    cv_.wait_for(lk, 60s, [&] { return done_; });
    return received_;
  }

 private:
  bool reply_;
  int fd_ = -1, port_ = 0;
  std::thread thread_;
  std::mutex mu_;  // guards received_, done_
  std::condition_variable cv_;
  size_t received_ = 0;
  bool done_ = false;
};

TEST_F(ForwardSshd, EndOfFileTravelsEachWayOnItsOwn) {
  REQUIRE_SSHD();
  ASSERT_TRUE(AddHost("h1", "main"));
  Statuses st(emitter_);
  const std::string big(3 << 20, 'z');
  {
    // The client finishes sending first and still gets the answer.
    HalfCloseServer server(true);
    const int lport = FreePort();
    auto id = Save({{"hostId", "h1"},
                    {"kind", "local"},
                    {"bindPort", lport},
                    {"targetHost", "127.0.0.1"},
                    {"targetPort", server.port()}});
    ASSERT_TRUE(Mgr().Start(id));
    ASSERT_FALSE(st.WaitFor(id, "active").is_null());
    int c = ConnectTo(lport);
    ASSERT_GE(c, 0);
    std::thread writer([&] {
      for (size_t off = 0; off < big.size();) {
        ssize_t w = write(c, big.data() + off, big.size() - off);
        if (w <= 0) break;
        off += static_cast<size_t>(w);
      }
      shutdown(c, SHUT_WR);
    });
    EXPECT_EQ(ReadToEnd(c), "got " + std::to_string(big.size()));
    writer.join();
    close(c);
    ASSERT_TRUE(Mgr().Stop(id));
  }
  {
    // The target finishes sending first; the client's bytes still reach it afterwards.
    HalfCloseServer server(false);
    const int lport = FreePort();
    auto id = Save({{"hostId", "h1"},
                    {"kind", "local"},
                    {"bindPort", lport},
                    {"targetHost", "127.0.0.1"},
                    {"targetPort", server.port()}});
    ASSERT_TRUE(Mgr().Start(id));
    ASSERT_FALSE(st.WaitFor(id, "active").is_null());
    int c = ConnectTo(lport);
    ASSERT_GE(c, 0);
    char hello[5];
    ASSERT_EQ(recv(c, hello, 5, MSG_WAITALL), 5);
    char more;
    EXPECT_EQ(read(c, &more, 1), 0);  // the target's end of file arrived
    for (size_t off = 0; off < big.size();) {
      ssize_t w = write(c, big.data() + off, big.size() - off);
      ASSERT_GT(w, 0);
      off += static_cast<size_t>(w);
    }
    shutdown(c, SHUT_WR);
    EXPECT_EQ(server.Received(), big.size());
    close(c);
    ASSERT_TRUE(Mgr().Stop(id));
  }
}

// The target sends its answer and closes at once, while the client (its request sent whole)
// has not read yet: when the server closes the channel, the end of the answer may still wait in
// the forward's queue behind a full socket. The client still gets every byte, then its end of
// file. (On loopback the kernel's send buffer grows large enough to take the whole queue at
// once; over a real network it does not, which is when the queue has to outlive the channel.)
TEST_F(ForwardSshd, TheLastBytesReachASlowClientAfterTheTargetClosed) {
  REQUIRE_SSHD();
  ASSERT_TRUE(AddHost("h1", "main"));
  Statuses st(emitter_);
  std::string answer(1 << 20, '\0');
  for (size_t i = 0; i < answer.size(); ++i) answer[i] = static_cast<char>('a' + i % 23);
  int target_port = 0;
  const int target = ssh_test::Listen(&target_port);
  std::thread sender([&] {
    int c = accept4(target, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) return;
    for (size_t off = 0; off < answer.size();) {
      ssize_t w = write(c, answer.data() + off, answer.size() - off);
      if (w <= 0) break;
      off += static_cast<size_t>(w);
    }
    close(c);
  });
  const int lport = FreePort();
  auto id = Save({{"hostId", "h1"},
                  {"kind", "local"},
                  {"bindPort", lport},
                  {"targetHost", "127.0.0.1"},
                  {"targetPort", target_port}});
  ASSERT_TRUE(Mgr().Start(id));
  ASSERT_FALSE(st.WaitFor(id, "active").is_null());
  // A small receive window, so most of the answer waits in the forward's queue.
  int c = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int small = 4096;
  ASSERT_EQ(setsockopt(c, SOL_SOCKET, SO_RCVBUF, &small, sizeof small), 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(lport));
  ASSERT_EQ(connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  shutdown(c, SHUT_WR);  // the request was sent whole: the server may close the channel now
  sender.join();         // the target has sent everything and closed
  // The client's buffer filled and stays full: the forward has seen the server's close by now.
  WaitStalled([&] {
    int queued = 0;
    ioctl(c, FIONREAD, &queued);
    return static_cast<uint64_t>(queued);
  });
  const std::string got = ReadToEnd(c);
  EXPECT_EQ(got.size(), answer.size());
  EXPECT_TRUE(got == answer);
  close(c);
  close(target);
  ASSERT_TRUE(Mgr().Stop(id));
}

// A client that reads nothing, and a target that reads nothing while the client floods it:
// the forward stops reading the sending side once its queues are full, so the process holds
// a bounded amount (far below the 32 MiB in flight), and every byte still arrives afterwards.
TEST_F(ForwardSshd, ASlowClientAndAFloodKeepMemoryBounded) {
  REQUIRE_SSHD();
  ASSERT_TRUE(AddHost("h1", "main"));
  constexpr size_t kBig = 32u << 20;
  constexpr size_t kBound = 8u << 20;
  HttpServer http(kBig);
  Statuses st(emitter_);
  const int lport = FreePort();
  auto id = Save({{"hostId", "h1"},
                  {"kind", "local"},
                  {"bindPort", lport},
                  {"targetHost", "127.0.0.1"},
                  {"targetPort", http.port()}});
  ASSERT_TRUE(Mgr().Start(id));
  ASSERT_FALSE(st.WaitFor(id, "active").is_null());
  auto in = [&] { return Mgr().StatusOf(id)->bytes_in; };
  // Waits for the forward's counter to stall, then checks it moved and the heap grew little.
  auto expect_bounded = [&](const char* what, const std::function<uint64_t()>& counter,
                            size_t base) {
    const uint64_t moved = WaitStalled(counter);
    const size_t now = HeapInUse();
    const size_t held = now > base ? now - base : 0;
    std::printf("%s: %llu bytes moved, heap grew by %zu bytes while stalled\n", what,
                static_cast<unsigned long long>(moved), held);
    EXPECT_LT(moved, kBig / 2) << what << ": the forward read without bound";
    EXPECT_LT(held, kBound) << what;
  };

  {
    // The slow client: asks for 32 MiB, then reads nothing for a while.
    const size_t base = HeapInUse();
    int c = ConnectTo(lport);
    ASSERT_GE(c, 0);
    const std::string get = "GET /" + std::to_string(kBig) + " HTTP/1.1\r\n\r\n";
    ASSERT_EQ(write(c, get.data(), get.size()), static_cast<ssize_t>(get.size()));
    expect_bounded("slow client", in, base);
    const std::string got = ReadToEnd(c);
    close(c);
    const size_t body_at = got.find("\r\n\r\n");
    ASSERT_NE(body_at, std::string::npos);
    EXPECT_TRUE(got.compare(body_at + 4, std::string::npos, http.Body(kBig)) == 0)
        << "received " << got.size() - body_at - 4 << " bytes of the body";
  }
  {
    // The flood: the client sends 32 MiB to a target that reads nothing until released.
    int lfd_port = 0;
    int lfd = ssh_test::Listen(&lfd_port);
    const int sport = FreePort();
    auto sink_id = Save({{"hostId", "h1"},
                         {"kind", "local"},
                         {"bindPort", sport},
                         {"targetHost", "127.0.0.1"},
                         {"targetPort", lfd_port}});
    ASSERT_TRUE(Mgr().Start(sink_id));
    ASSERT_FALSE(st.WaitFor(sink_id, "active").is_null());
    const std::string big(kBig, 'f');
    const size_t base = HeapInUse();
    int c = ConnectTo(sport);
    ASSERT_GE(c, 0);
    std::thread writer([&] {
      HttpServer::WriteAll(c, big);
      shutdown(c, SHUT_WR);
    });
    expect_bounded(
        "flood", [&] { return Mgr().StatusOf(sink_id)->bytes_out; }, base);
    // Released: the target reads it all.
    int t = accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_GE(t, 0);
    EXPECT_EQ(ReadToEnd(t).size(), kBig);
    writer.join();
    close(t);
    close(c);
    close(lfd);
    ASSERT_TRUE(Mgr().Stop(sink_id));
  }
  ASSERT_TRUE(Mgr().Stop(id));
}

TEST_F(ForwardSshd, AThousandClientsAtOnceAreCarriedOrRefusedCleanly) {
  REQUIRE_SSHD();
  ASSERT_TRUE(AddHost("h1", "main"));
  HttpServer http(4096);
  const int lport = FreePort();
  ASSERT_TRUE(dialer_->Dial(core::Context::Background(), "h1"));
  const int fds_before = platform::OpenDescriptorCount();
  Statuses st(emitter_);
  forward::Options o;
  o.max_connections = 64;
  auto id = Save({{"hostId", "h1"},
                  {"kind", "local"},
                  {"bindPort", lport},
                  {"targetHost", "127.0.0.1"},
                  {"targetPort", http.port()}});
  ASSERT_TRUE(Mgr(o).Start(id));
  ASSERT_FALSE(st.WaitFor(id, "active").is_null());
  // 1,000 clients at once: each gets the whole answer ("200") or a clean close ("000"),
  // never a partial one or a hang.
  const std::string url = "http://127.0.0.1:" + std::to_string(lport) + "/4096";
  std::string cmd =
      "curl -s --no-progress-meter -Z --parallel-max 1000 --max-time 120 -w "
      "'%{http_code}:%{size_download}\\n'";
  for (int i = 0; i < 1000; ++i) cmd += " -o /dev/null " + url;
  cmd += " 2>/dev/null";
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::map<std::string, int> seen;
  char line[64];
  while (fgets(line, sizeof line, p)) seen[std::string(line)]++;
  pclose(p);
  int total = 0;
  for (auto& [k, n] : seen) {
    EXPECT_TRUE(k == "200:4096\n" || k == "000:0\n") << k;
    total += n;
  }
  EXPECT_EQ(total, 1000);
  EXPECT_GT(seen["200:4096\n"], 0);
  // The forward goes on serving.
  ASSERT_EQ(Curl(url, tmp_ + "/after"), 0);
  EXPECT_EQ(Slurp(tmp_ + "/after"), http.Body(4096));
  ASSERT_TRUE(Mgr().Stop(id));
  EXPECT_EQ(platform::OpenDescriptorCount(), fds_before) << Fds();
}

TEST_F(ForwardSshd, DynamicForwardServesSocks5And4aAndRefusesWhatItMust) {
  REQUIRE_SSHD();
  ASSERT_TRUE(AddHost("h1", "main"));
  HttpServer http(8 << 20);
  const int lport = FreePort();
  Statuses st(emitter_);
  forward::Options o;
  o.max_connections = 4;
  o.handshake_timeout = 300ms;
  auto id = Save({{"hostId", "h1"}, {"kind", "dynamic"}, {"bindPort", lport}});
  ASSERT_TRUE(Mgr(o).Start(id));
  ASSERT_FALSE(st.WaitFor(id, "active").is_null());
  const std::string proxy = "127.0.0.1:" + std::to_string(lport);
  const std::string url = "http://localhost:" + std::to_string(http.port()) + "/8388608";
  ASSERT_EQ(Curl("--socks5-hostname " + proxy + " " + url, tmp_ + "/s5"), 0);
  std::ofstream(tmp_ + "/want", std::ios::binary) << http.Body(8 << 20);
  EXPECT_EQ(Sha256Of(tmp_ + "/s5"), Sha256Of(tmp_ + "/want"));
  ASSERT_EQ(Curl("--socks4a " + proxy + " " + url, tmp_ + "/s4"), 0);
  EXPECT_EQ(Sha256Of(tmp_ + "/s4"), Sha256Of(tmp_ + "/want"));
  // A name the server cannot resolve: a SOCKS failure, not a hang.
  EXPECT_NE(Curl("--socks5-hostname " + proxy + " http://no-such-host.invalid/1", tmp_ + "/x"), 0);

  // Garbage is answered by closing.
  int g = ConnectTo(lport);
  ASSERT_GE(g, 0);
  ASSERT_EQ(write(g, "GET / HTTP/1.0\r\n\r\n", 18), 18);
  EXPECT_EQ(ReadToEnd(g), "");
  close(g);
  // A client that never speaks is closed after the handshake time-out.
  int silent = ConnectTo(lport);
  ASSERT_GE(silent, 0);
  EXPECT_EQ(ReadToEnd(silent), "");
  close(silent);
  // The cap: four silent clients hold every place; a fifth is closed at once.
  std::vector<int> held;
  for (int i = 0; i < 4; ++i) held.push_back(ConnectTo(lport));
  // Each place is taken once the forward accepted it: a fifth client waits until then.
  int fifth = -1;
  std::string fifth_got = "x";
  for (int tries = 0; tries < 100 && !fifth_got.empty(); ++tries) {
    fifth = ConnectTo(lport);
    pollfd p{fifth, POLLIN, 0};
    if (poll(&p, 1, 200) > 0) fifth_got = ReadToEnd(fifth);
    close(fifth);
    if (fifth_got.empty()) break;
  }
  EXPECT_EQ(fifth_got, "");
  for (int fd : held) close(fd);
  ASSERT_TRUE(Mgr().Stop(id));
}

TEST_F(ForwardSshd, RemoteForwardReachesATargetFromHere) {
  REQUIRE_SSHD();
  ASSERT_TRUE(AddHost("h1", "main"));
  HttpServer http(4 << 20);
  const int rport = FreePort();
  Statuses st(emitter_);
  auto id = Save({{"hostId", "h1"},
                  {"kind", "remote"},
                  {"bindAddress", "127.0.0.1"},
                  {"bindPort", rport},
                  {"targetHost", "127.0.0.1"},
                  {"targetPort", http.port()}});
  ASSERT_TRUE(Mgr().Start(id));
  ASSERT_FALSE(st.WaitFor(id, "active").is_null()) << testing::PrintToString(st.StatesOf(id));
  // The server is this machine: its listener is reached on loopback.
  const std::string url = "http://127.0.0.1:" + std::to_string(rport);
  ASSERT_EQ(Curl(url + "/4194304", tmp_ + "/r"), 0);
  EXPECT_EQ(Slurp(tmp_ + "/r"), http.Body(4 << 20));
  std::string par = "cd '" + tmp_ + "' && for i in $(seq 1 8); do curl -sf --max-time 60 -o q$i " +
                    url + "/50000 & done; wait";
  ASSERT_EQ(std::system(par.c_str()), 0);
  for (int i = 1; i <= 8; ++i) EXPECT_EQ(Slurp(tmp_ + "/q" + std::to_string(i)), http.Body(50000));
  ASSERT_TRUE(Mgr().Stop(id));
  // cancel-tcpip-forward (or the connection's end) released the server's listener.
  EXPECT_NE(Curl(url + "/10", tmp_ + "/after"), 0);
}

TEST_F(ForwardSshd, ServerWithForwardingOffGivesFailedWithTheReason) {
  REQUIRE_SSHD();
  ASSERT_TRUE(AddHost("h1", "nofwd"));
  HttpServer http(1024);
  Statuses st(emitter_);
  auto remote = Save({{"hostId", "h1"},
                      {"kind", "remote"},
                      {"bindPort", FreePort()},
                      {"targetHost", "127.0.0.1"},
                      {"targetPort", http.port()}});
  ASSERT_TRUE(Mgr().Start(remote));
  auto failed = st.WaitFor(remote, "failed");
  ASSERT_FALSE(failed.is_null()) << testing::PrintToString(st.StatesOf(remote));
  EXPECT_NE(failed["error"].get<std::string>().find("AllowTcpForwarding"), std::string::npos)
      << failed["error"];

  const int lport = FreePort();
  auto local = Save({{"hostId", "h1"},
                     {"kind", "local"},
                     {"bindPort", lport},
                     {"targetHost", "127.0.0.1"},
                     {"targetPort", http.port()}});
  ASSERT_TRUE(Mgr().Start(local));
  ASSERT_FALSE(st.WaitFor(local, "active").is_null());
  EXPECT_NE(Curl("http://127.0.0.1:" + std::to_string(lport) + "/10", tmp_ + "/l"), 0);
  failed = st.WaitFor(local, "failed");
  ASSERT_FALSE(failed.is_null()) << testing::PrintToString(st.StatesOf(local));
  EXPECT_NE(failed["error"].get<std::string>().find("AllowTcpForwarding"), std::string::npos)
      << failed["error"];
  EXPECT_EQ(ConnectTo(lport), -1);  // a failed forward holds no listener
  // Failed forwards stay listed until stopped.
  EXPECT_EQ(Mgr().ListActive().size(), 2u);
  ASSERT_TRUE(Mgr().Stop(remote));
  ASSERT_TRUE(Mgr().Stop(local));
}

TEST_F(ForwardSshd, PortInUseAndDeletedHostFail) {
  REQUIRE_SSHD();
  ASSERT_TRUE(AddHost("h1", "main"));
  int taken_port = 0;
  int taken = ssh_test::Listen(&taken_port);
  Statuses st(emitter_);
  auto id = Save({{"hostId", "h1"},
                  {"kind", "local"},
                  {"bindPort", taken_port},
                  {"targetHost", "127.0.0.1"},
                  {"targetPort", 9}});
  ASSERT_TRUE(Mgr().Start(id));
  auto failed = st.WaitFor(id, "failed");
  ASSERT_FALSE(failed.is_null());
  EXPECT_NE(failed["error"].get<std::string>().find("已被占用"), std::string::npos);
  close(taken);
  EXPECT_EQ(dialer_->dials, 0);  // nothing dialled for a forward that cannot listen

  // The host deleted: its rule is gone with it and cannot start.
  ASSERT_TRUE(store::DeleteHost("h1"));
  auto r = Mgr().Start(id);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Message().find("不存在"), std::string::npos);
}

TEST_F(ForwardSshd, ServerRestartGivesReconnectingThenActiveOnTheSameListener) {
  REQUIRE_SSHD();
  ASSERT_TRUE(AddHost("h1", "fwd"));
  HttpServer http(1 << 20);
  const int lport = FreePort();
  Statuses st(emitter_);
  auto id = Save({{"hostId", "h1"},
                  {"kind", "local"},
                  {"bindPort", lport},
                  {"targetHost", "127.0.0.1"},
                  {"targetPort", http.port()}});
  ASSERT_TRUE(Mgr().Start(id));
  size_t at = 0;
  ASSERT_FALSE(st.WaitFor(id, "active", &at).is_null());
  const std::string url = "http://127.0.0.1:" + std::to_string(lport) + "/1048576";
  ASSERT_EQ(Curl(url, tmp_ + "/a"), 0);

  std::string cmd = std::string("'") + VELMORA_SSHD_FIXTURE_DIR + "/restart.sh' '" +
                    testing_sshd::Sshd::Get()->Dir() + "' fwd";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  auto rec = st.WaitFor(id, "reconnecting", &at);
  ASSERT_FALSE(rec.is_null()) << testing::PrintToString(st.StatesOf(id));
  EXPECT_FALSE(rec["error"].get<std::string>().empty());
  // The listener stayed bound meanwhile (a client is taken, then refused or carried).
  int probe = ConnectTo(lport);
  EXPECT_GE(probe, 0);
  if (probe >= 0) close(probe);
  ASSERT_FALSE(st.WaitFor(id, "active", &at).is_null()) << testing::PrintToString(st.StatesOf(id));
  ASSERT_EQ(Curl(url, tmp_ + "/b"), 0);
  EXPECT_EQ(Slurp(tmp_ + "/b"), http.Body(1 << 20));
  ASSERT_TRUE(Mgr().Stop(id));
}

TEST_F(ForwardSshd, ShutdownClosesEverythingAndLockStartsNothing) {
  REQUIRE_SSHD();
  ASSERT_TRUE(AddHost("h1", "main"));
  std::atomic<bool> locked{false};
  forward::Options o;
  o.locked = [&] { return locked.load(); };
  Statuses st(emitter_);
  const int p1 = FreePort(), p2 = FreePort();
  auto a = Save({{"hostId", "h1"}, {"kind", "dynamic"}, {"bindPort", p1}, {"autoStart", true}});
  auto b = Save({{"hostId", "h1"},
                 {"kind", "local"},
                 {"bindPort", p2},
                 {"targetHost", "127.0.0.1"},
                 {"targetPort", 9}});
  auto& m = Mgr(o);
  locked = true;
  auto r = m.Start(b);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Code(), "vault_locked");
  locked = false;
  m.StartAutoRules();  // what unlocking does: only the autoStart rule starts
  ASSERT_FALSE(st.WaitFor(a, "active").is_null());
  EXPECT_FALSE(m.StatusOf(b));
  locked = true;  // locking leaves it running
  EXPECT_EQ(m.StatusOf(a)->state, "active");
  m.Shutdown();
  EXPECT_EQ(ConnectTo(p1), -1);
  EXPECT_FALSE(m.Start(a));
}

}  // namespace
