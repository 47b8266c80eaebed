// Many channels on one connection: independence of slow channels, data integrity under
// concurrency, and a dropped connection failing every channel.
#include <gtest/gtest.h>

#include "ssh_test_support.h"

namespace {

using ssh_test::World;

std::shared_ptr<ssh::SshConnection> Connect(World& w, int port) {
  auto* sshd = testing_sshd::Sshd::Get();
  w.AddHost("h", port, sshd->User(), "private_key", {"", sshd->Key("ed25519"), ""});
  auto c = w.Dial("h");
  EXPECT_TRUE(c) << c.error().Message();
  return c ? *c : nullptr;
}

std::shared_ptr<ssh::SshChannel> ExecChannel(ssh::SshConnection& c, const std::string& cmd) {
  auto ch = c.OpenSession();
  EXPECT_TRUE(ch) << ch.error().Message();
  if (!ch) return nullptr;
  auto st = (*ch)->RequestExec(cmd);
  EXPECT_TRUE(st) << st.error().Message();
  return *ch;
}

// Reads exactly n bytes or fails the test (within the context's limit).
std::string ReadN(ssh::SshChannel& ch, size_t n, const core::Context& ctx) {
  std::string out;
  char buf[16384];
  while (out.size() < n) {
    auto r = ch.Read(buf, std::min(sizeof buf, n - out.size()), &ctx);
    if (!r || *r == 0) break;
    out.append(buf, *r);
  }
  return out;
}

TEST(SshChannels, BlockedChannelsDoNotStallOthers) {
  REQUIRE_SSHD();
  World w;
  auto conn = Connect(w, sshd->Port("main"));
  ASSERT_TRUE(conn);
  // A flood nobody reads: its buffers and window fill up.
  auto flood = ExecChannel(*conn, "head -c 268435456 /dev/zero");
  // A command that never reads its input: writes to it stall once the window is full.
  auto deaf = ExecChannel(*conn, "sleep 120");
  ASSERT_TRUE(flood && deaf);
  std::atomic<bool> writer_done{false};
  std::thread writer([&] {
    std::string big(16 << 20, 'w');
    auto st = deaf->Write(big);  // blocks until the channel is closed below
    EXPECT_FALSE(st);
    writer_done = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));

  auto echo = ExecChannel(*conn, "cat");
  ASSERT_TRUE(echo);
  auto ctx = core::Context::WithTimeout(core::Context::Background(), std::chrono::seconds(20));
  for (int i = 0; i < 50; ++i) {
    std::string msg = "ping-" + std::to_string(i) + "\n";
    ASSERT_TRUE(echo->Write(msg, &ctx));
    ASSERT_EQ(ReadN(*echo, msg.size(), ctx), msg) << "round trip " << i;
  }
  EXPECT_FALSE(writer_done.load());
  deaf->Close();
  writer.join();
  EXPECT_TRUE(writer_done.load());
  // The flood is still there to be read, from the start.
  char buf[4];
  auto r = flood->Read(buf, sizeof buf, &ctx);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, 4u);
}

TEST(SshChannels, ConcurrentChannelsKeepTheirBytes) {
  REQUIRE_SSHD();
  World w;
  auto conn = Connect(w, sshd->Port("main"));
  ASSERT_TRUE(conn);
  constexpr int kChannels = 6;
  constexpr size_t kBytes = 768 * 1024;
  std::vector<std::thread> threads;
  std::vector<std::string> errors(kChannels);
  for (int i = 0; i < kChannels; ++i) {
    threads.emplace_back([&, i] {
      auto ch = ExecChannel(*conn, "cat");
      if (!ch) {
        errors[i] = "open failed";
        return;
      }
      std::string data(kBytes, '\0');
      for (size_t k = 0; k < data.size(); ++k) data[k] = static_cast<char>('a' + (k * 7 + i) % 26);
      std::thread wr([&] {
        for (size_t off = 0; off < data.size(); off += 10000) {
          if (!ch->Write(std::string_view(data).substr(off, 10000))) break;
        }
        ch->SendEof();
      });
      auto ctx = core::Context::WithTimeout(core::Context::Background(), std::chrono::seconds(60));
      std::string back = ReadN(*ch, kBytes + 1, ctx);
      wr.join();
      if (back != data) errors[i] = "mismatch: got " + std::to_string(back.size()) + " bytes";
      ch->Close();
    });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < kChannels; ++i) EXPECT_EQ(errors[i], "") << "channel " << i;
}

TEST(SshChannels, DroppedConnectionFailsEveryChannel) {
  REQUIRE_SSHD();
  ssh_test::Relay relay(sshd->Port("main"));
  World w;
  auto conn = Connect(w, relay.port());
  ASSERT_TRUE(conn);
  auto a = ExecChannel(*conn, "sleep 120");
  auto b = ExecChannel(*conn, "cat");
  ASSERT_TRUE(a && b);
  auto ctx = core::Context::WithTimeout(core::Context::Background(), std::chrono::seconds(20));
  ASSERT_TRUE(b->Write("x\n", &ctx));
  ASSERT_EQ(ReadN(*b, 2, ctx), "x\n");

  std::atomic<int> failed{0};
  std::vector<std::thread> readers;
  for (auto ch : {a, b}) {
    readers.emplace_back([ch, &failed, ctx] {
      char buf[64];
      auto r = ch->Read(buf, sizeof buf, &ctx);
      if (!r && r.error().Message().find("SSH 连接已断开") == 0) ++failed;
    });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  relay.Cut();
  for (auto& t : readers) t.join();
  EXPECT_EQ(failed.load(), 2);
  EXPECT_TRUE(conn->Done().WaitFor(std::chrono::seconds(10)));
  EXPECT_TRUE(conn->IsClosed());
  ASSERT_TRUE(conn->EndError().has_value());
  EXPECT_FALSE(b->Write("more"));
  EXPECT_FALSE(conn->OpenSession());
}

// A network that stops carrying anything without closing (a cable pulled behind a NAT): the
// keep-alive notices and the connection ends as dropped, failing its channels. The interval
// is shortened here; the application uses 15 s, so a silent network is reported within 60 s.
TEST(SshChannels, SilentNetworkIsReportedLost) {
  REQUIRE_SSHD();
  ssh_test::Relay relay(sshd->Port("main"));
  auto key = ssh::PrivateKey::Parse(sshd->Key("ed25519"), "");
  ASSERT_TRUE(key) << key.error().Message();
  ssh::DialOptions opts;
  opts.address = "127.0.0.1";
  opts.port = relay.port();
  opts.user = sshd->User();
  opts.auth.kind = ssh::AuthMethod::Kind::kPublicKey;
  opts.auth.key = *key;
  opts.host_key_check = [](const ssh::HostKeyOffer&) { return core::Ok(); };
  opts.keepalive_interval = std::chrono::milliseconds(1000);
  auto conn = ssh::SshConnection::Connect(core::Context::Background(), std::move(opts));
  ASSERT_TRUE(conn) << conn.error().Message();
  auto ch = ExecChannel(**conn, "cat");
  ASSERT_TRUE(ch);
  // Quiet but healthy for longer than three intervals: the answered keep-alives keep it up.
  auto ctx = core::Context::WithTimeout(core::Context::Background(), std::chrono::seconds(30));
  std::this_thread::sleep_for(std::chrono::milliseconds(4000));
  ASSERT_FALSE((*conn)->IsClosed());
  ASSERT_TRUE(ch->Write("y\n", &ctx));
  ASSERT_EQ(ReadN(*ch, 2, ctx), "y\n");

  relay.Stall();
  char buf[16];
  auto r = ch->Read(buf, sizeof buf, &ctx);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message().rfind("SSH 连接已断开", 0), 0u) << r.error().Message();
  EXPECT_TRUE((*conn)->Done().WaitFor(std::chrono::seconds(10)));
  ASSERT_TRUE((*conn)->EndError().has_value());
  EXPECT_NE((*conn)->EndError()->Message().find("无响应"), std::string::npos);
}

TEST(SshChannels, ExitStatusAndStderrAreKept) {
  REQUIRE_SSHD();
  World w;
  auto conn = Connect(w, sshd->Port("main"));
  ASSERT_TRUE(conn);
  auto ch = ExecChannel(*conn, "echo out; echo err >&2; exit 3");
  ASSERT_TRUE(ch);
  auto ctx = core::Context::WithTimeout(core::Context::Background(), std::chrono::seconds(20));
  EXPECT_EQ(ReadN(*ch, 100, ctx), "out\n");
  char buf[64];
  auto e = ch->ReadStderr(buf, sizeof buf, &ctx);
  ASSERT_TRUE(e);
  EXPECT_EQ(std::string(buf, *e), "err\n");
  for (int i = 0; i < 100 && ch->IsOpen(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(ch->ExitStatus(), 3);
}

}  // namespace
