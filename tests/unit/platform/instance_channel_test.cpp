// The handover between a second start and the running instance over the local socket.
#include "platform/instance_channel.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>

namespace platform {
namespace {

using namespace std::chrono_literals;

class InstanceChannel : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/velmora-inst-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    path_ = dir_ + "/i.sock";
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string dir_, path_;
};

TEST_F(InstanceChannel, MessagesReachTheRunningInstanceAndOnlyIt) {
  EXPECT_FALSE(SendToInstance(path_, "ping", 1s)) << "nothing listens yet";

  std::atomic<int> seen{0};
  auto listener = ListenForInstances(path_, [&](std::string_view msg) {
    ++seen;
    return msg == "ping" ? std::string("ok") : "got " + std::string(msg) + "\nsecond line";
  });
  ASSERT_TRUE(listener) << listener.error().Message();
  struct stat st{};
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto a = SendToInstance(path_, "ssh://h", 2s);
  ASSERT_TRUE(a) << a.error().Message();
  EXPECT_EQ(*a, "got ssh://h second line") << "an answer stays one line";

  // A second listener on the same path refuses: one instance per data folder.
  EXPECT_FALSE(ListenForInstances(path_, [](std::string_view) { return std::string("x"); }));

  // Too long a message never reaches the handler.
  int before = seen;
  auto big = SendToInstance(path_, std::string(kMaxInstanceMessage + 10, 'a'), 2s);
  ASSERT_TRUE(big);
  EXPECT_TRUE(big->starts_with("error: ")) << *big;
  EXPECT_EQ(seen, before);

  listener->reset();
  EXPECT_FALSE(std::filesystem::exists(path_)) << "the socket file goes with the instance";
  EXPECT_FALSE(SendToInstance(path_, "ping", 1s));
}

TEST_F(InstanceChannel, SilentPeerIsCutOffAndStaleFileReplaced) {
  // A socket file left by an instance that died: nothing listens on it.
  {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path_.c_str());
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::close(fd);
  }
  auto listener = ListenForInstances(path_, [](std::string_view) { return std::string("ok"); });
  ASSERT_TRUE(listener) << listener.error().Message();

  // A peer that connects and never speaks holds the instance for at most two seconds.
  int silent = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path_.c_str());
  ASSERT_EQ(::connect(silent, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  auto a = SendToInstance(path_, "ping", 10s);
  ::close(silent);
  ASSERT_TRUE(a) << a.error().Message();
  EXPECT_EQ(*a, "ok");
}

}  // namespace
}  // namespace platform
