// Quitting with work in flight: an upload over SFTP still copying, periodic metrics of a local
// tab between two ticks, a model stream that sent its headers and then nothing, a port forward
// carrying a connection, and open sessions of both kinds. Shutdown ends them all (the upload's
// and the model's calls return, the forwarded connection is closed), and once the application
// is gone no thread it started is left.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "app/app.h"
#include "bridge/events.h"
#include "core/context.h"
#include "support/chat_service.h"
#include "unit/app/ssh_app_support.h"
#include "unit/store/store_fixture.h"

using nlohmann::json;
using namespace app_test;

namespace {

constexpr auto kFailAfter = std::chrono::seconds(60);  // only a shutdown that hangs waits this long

size_t ThreadsNow() {
  size_t n = 0;
  if (DIR* d = ::opendir("/proc/self/task")) {
    while (dirent* e = ::readdir(d)) {
      if (e->d_name[0] != '.') ++n;
    }
    ::closedir(d);
  }
  return n;
}

// A port nobody listens on now.
int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
    port = ntohs(a.sin_port);
  }
  ::close(fd);
  return port;
}

// Reads from fd until `want` has come or the connection ends (or kFailAfter): what came.
std::string ReadUntil(int fd, const std::string& want) {
  std::string got;
  const auto until = std::chrono::steady_clock::now() + kFailAfter;
  char buf[512];
  while (got.find(want) == std::string::npos && std::chrono::steady_clock::now() < until) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  return got;
}

// Whether the peer closed fd within kFailAfter (what it still sends is read and dropped).
bool ClosedByPeer(int fd) {
  const auto until = std::chrono::steady_clock::now() + kFailAfter;
  char buf[512];
  while (std::chrono::steady_clock::now() < until) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    if (::recv(fd, buf, sizeof buf, 0) <= 0) return true;
  }
  return false;
}

// Counts events by name prefix and wakes a waiter on each.
class Counter {
 public:
  explicit Counter(bridge::Emitter& em) : em_(em) {
    id_ = em_.Listen([this](const std::string& name, const json&) {
      std::lock_guard lk(mu_);
      for (auto& [prefix, n] : counts_) {
        if (name.rfind(prefix, 0) == 0) ++n;
      }
      cv_.notify_all();
    });
  }
  ~Counter() { em_.Unlisten(id_); }
  void Track(const std::string& prefix) {
    std::lock_guard lk(mu_);
    counts_[prefix];
  }
  bool WaitFor(const std::string& prefix, int n) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, kFailAfter, [&] { return counts_[prefix] >= n; });
  }

 private:
  bridge::Emitter& em_;
  uint64_t id_;
  std::mutex mu_;  // guards counts_
  std::condition_variable cv_;
  std::map<std::string, int> counts_;
};

TEST(AppShutdown, EndsWorkInFlightAndLeavesNoThread) {
  REQUIRE_SSHD();
  // Process-wide helpers that outlive any application (the deadline thread) start first.
  (void)core::Context::WithTimeout(core::Context::Background(), std::chrono::hours(1));
  const size_t before = ThreadsNow();

  testutil::TempDir dir;
  // A large sparse file: the upload is still copying when the application quits.
  const std::string big = dir.path() + "/big.bin";
  {
    int fd = ::open(big.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, 256LL * 1024 * 1024), 0);
    ::close(fd);
  }
  ::setenv("VELMORA_DATA_DIR", (dir.path() + "/data").c_str(), 1);
  auto app = app::NewApp();
  ::unsetenv("VELMORA_DATA_DIR");
  {
    bridge::Registry reg;
    app->RegisterServices(reg);
    Counter events(app->emitter());
    auto call = [&](const std::string& name, json args) {
      auto r = reg.Call(name, args);
      EXPECT_TRUE(r.has_value()) << name << ": " << (r ? "" : r.error().Message());
      return r.value_or(json());
    };
    auto startup = core::Context::WithCancel(core::Context::Background());
    app->ServiceStartup(startup);

    // An SSH tab and an upload on it.
    call("VaultBind.SetupMasterPassword", json::array({"correct horse"}));
    call("HostBind.AddHost", json::array({SshForm("quit", sshd->Port("main"), sshd->User(),
                                                  {{"authType", "private_key"},
                                                   {"privateKey", sshd->Key("ed25519")}})}));
    auto hosts = call("HostBind.ListHosts", json::array());
    ASSERT_EQ(hosts.size(), 1u);
    std::string ssh_sid = call("ConnectionBind.ConnectSSH", json::array({hosts[0]["id"]}));
    ASSERT_FALSE(ssh_sid.empty());
    call("ConnectionBind.SignalSessionReady", json::array({ssh_sid}));
    events.Track(bridge::events::kFileProgress + ssh_sid);
    std::string remote = dir.path() + "/uploaded.bin";  // the server runs on this machine
    std::thread upload([&] {
      (void)reg.Call("FileBind.Upload", json::array({ssh_sid, big, remote}));
    });

    // A local tab with periodic metrics: one tick done, the next one armed.
    std::string local_sid = call("ConnectionBind.ConnectLocal", json::array());
    ASSERT_FALSE(local_sid.empty());
    call("ConnectionBind.SignalSessionReady", json::array({local_sid}));
    events.Track(bridge::events::kMonitorSnapshot + local_sid);
    call("MonitorBind.StartAutoCollect", json::array({local_sid, 1000}));

    // A model stream whose service sent its headers and then nothing.
    testing_support::ChatService chat;
    ASSERT_TRUE(chat.ok());
    std::string config = call("AiBind.SaveAiConfig",
                              json::array({json{{"id", ""},
                                                {"provider", "openai"},
                                                {"baseUrl", chat.Base("silent")},
                                                {"apiKey", ""},
                                                {"model", "m"},
                                                {"temperature", 0},
                                                {"maxTokens", 0},
                                                {"isDefault", true},
                                                {"sanitize", false}}}));
    std::thread model([&] {
      (void)reg.Call("AiBind.Chat",
                     json::array({json::array({{{"role", "user"}, {"content", "hi"}}}), "", "", "",
                                  config, "quit-stream"}));
    });

    // A local forward through the SSH host to its own server, carrying a connection that has
    // had the server's greeting and stays open.
    const int lport = FreePort();
    ASSERT_NE(lport, 0);
    std::string forward = call("ForwardBind.SaveForward",
                               json::array({json{{"hostId", hosts[0]["id"]},
                                                 {"kind", "local"},
                                                 {"bindPort", lport},
                                                 {"targetHost", "127.0.0.1"},
                                                 {"targetPort", sshd->Port("main")}}}));
    call("ForwardBind.StartForward", json::array({forward}));
    int client = -1;
    std::string greeting;
    for (auto until = std::chrono::steady_clock::now() + kFailAfter;
         greeting.empty() && std::chrono::steady_clock::now() < until;) {
      client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      a.sin_port = htons(static_cast<uint16_t>(lport));
      if (::connect(client, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
        greeting = ReadUntil(client, "\n");
        if (!greeting.empty()) break;
      }
      ::close(client);
      client = -1;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the listener is not up yet
    }
    ASSERT_GE(client, 0);
    EXPECT_EQ(greeting.rfind("SSH-2.0-", 0), 0u) << greeting;

    EXPECT_TRUE(events.WaitFor(bridge::events::kFileProgress + ssh_sid, 1));
    EXPECT_TRUE(events.WaitFor(bridge::events::kMonitorSnapshot + local_sid, 1));
    for (auto until = std::chrono::steady_clock::now() + kFailAfter;
         chat.Open() < 1 && std::chrono::steady_clock::now() < until;) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(chat.Open(), 1) << "the model stream is open";

    startup.Cancel();
    app->ServiceShutdown();
    upload.join();  // the upload's call has returned
    model.join();   // and the model's
    EXPECT_TRUE(ClosedByPeer(client)) << "the forwarded connection is closed";
    ::close(client);
  }
  app.reset();

  // Joined threads leave /proc a moment after their join returns: wait for the count.
  size_t now = ThreadsNow();
  for (auto until = std::chrono::steady_clock::now() + kFailAfter;
       now > before && std::chrono::steady_clock::now() < until; now = ThreadsNow()) {
    std::this_thread::yield();
  }
  EXPECT_EQ(now, before);
}

}  // namespace
