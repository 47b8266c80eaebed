// The SSH terminal against a real server: ready gate, echo, exit, resize, refusal of a
// pseudo-terminal, close and connection loss, UTF-8 chunk boundaries.
#include <gtest/gtest.h>

#include "ssh_test_support.h"
#include "terminal/ssh_terminal.h"
#include "terminal/utf8.h"

namespace {

using ssh_test::World;
using terminal::Output;

std::shared_ptr<ssh::SshConnection> Connect(World& w, int port) {
  auto* sshd = testing_sshd::Sshd::Get();
  w.AddHost("h", port, sshd->User(), "private_key", {"", sshd->Key("ed25519"), ""});
  auto c = w.Dial("h");
  EXPECT_TRUE(c) << c.error().Message();
  return c ? *c : nullptr;
}

// Collects output until `want` has been seen (or the stream ended / time ran out).
struct Collected {
  std::string text;
  std::vector<Output> items;
  bool ended = false;
};
void CollectUntil(terminal::Terminal& t, Collected& c, const std::string& want,
                  std::chrono::seconds limit = std::chrono::seconds(20)) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (!want.empty() && c.text.find(want) != std::string::npos) return;
    auto item = t.Read().ReceiveFor(std::chrono::milliseconds(100));
    if (!item) {
      if (t.Read().Closed() && t.Read().Size() == 0) {
        c.ended = true;
        return;
      }
      continue;
    }
    if (item->type == terminal::kOutputData) c.text += item->data;
    c.items.push_back(std::move(*item));
  }
}

TEST(SshTerminal, ShellSessionFromReadyGateToExit) {
  REQUIRE_SSHD();
  World w;
  auto conn = Connect(w, sshd->Port("main"));
  ASSERT_TRUE(conn);
  auto t = terminal::NewSSHTerminal("h", "host h", conn, 120, 40);
  ASSERT_TRUE(t) << t.error().Message();
  auto& term = **t;
  EXPECT_EQ(term.Type(), "ssh");
  auto info = term.SessionInfo();
  EXPECT_EQ(info.host_id, "h");
  EXPECT_EQ(info.host_name, "host h");
  EXPECT_FALSE(info.is_local);
  EXPECT_EQ(info.id.rfind("ssh-h-", 0), 0u);
  EXPECT_EQ(term.GetClient(), conn);

  // Output before the gate opens is held back, then delivered in order.
  ASSERT_TRUE(term.Write("echo early-$((6*7)); stty size\n"));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(term.Read().Size(), 0u);
  term.SignalReady();
  term.SignalReady();
  Collected c;
  CollectUntil(term, c, "early-42");
  ASSERT_NE(c.text.find("early-42"), std::string::npos) << c.text;
  CollectUntil(term, c, "40 120");
  EXPECT_NE(c.text.find("40 120"), std::string::npos);

  ASSERT_TRUE(term.Resize(100, 30));
  ASSERT_TRUE(term.Write("stty size; echo $TERM\n"));
  CollectUntil(term, c, "30 100");
  CollectUntil(term, c, "xterm-256color\r\n");
  EXPECT_NE(c.text.find("xterm-256color\r\n"), std::string::npos);

  // Multi-byte characters never split across chunks.
  ASSERT_TRUE(term.Write("for i in $(seq 1 4000); do printf '中文'; done; echo; echo done-$((1+1))\n"));
  CollectUntil(term, c, "done-2");
  for (const auto& item : c.items) {
    if (item.type == terminal::kOutputData) {
      EXPECT_EQ(terminal::Utf8IncompleteTail(item.data), 0u);
    }
  }

  ASSERT_TRUE(term.Write("exit\n"));
  CollectUntil(term, c, "");
  ASSERT_TRUE(c.ended);
  ASSERT_FALSE(c.items.empty());
  EXPECT_EQ(c.items.back().type, terminal::kOutputEvent);
  EXPECT_EQ(c.items.back().data, terminal::kConnectionLost);
  EXPECT_FALSE(term.IsAlive());
  auto st = term.Write("echo again\n");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "终端已断开连接");
  EXPECT_TRUE(term.Close());
  // The connection itself stays open for others.
  EXPECT_EQ(ssh_test::Exec(*conn, "echo still-here"), "still-here\n");
}

TEST(SshTerminal, RefusedPseudoTerminal) {
  REQUIRE_SSHD();
  World w;
  auto conn = Connect(w, sshd->Port("notty"));
  ASSERT_TRUE(conn);
  auto t = terminal::NewSSHTerminal("h", "host h", conn, 120, 40);
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().Message().rfind("请求 PTY 失败: ", 0), 0u) << t.error().Message();
  EXPECT_EQ(ssh_test::Exec(*conn, "echo fine"), "fine\n");
}

TEST(SshTerminal, EveryEndingDeliversConnectionLost) {
  REQUIRE_SSHD();
  for (bool drop : {false, true}) {
    SCOPED_TRACE(drop ? "connection dropped" : "Close()");
    ssh_test::Relay relay(sshd->Port("main"));
    World w;
    auto conn = Connect(w, relay.port());
    ASSERT_TRUE(conn);
    auto t = terminal::NewSSHTerminal("h", "host h", conn, 80, 24);
    ASSERT_TRUE(t) << t.error().Message();
    auto& term = **t;
    term.SignalReady();
    ASSERT_TRUE(term.Write("echo hello-$((2+3))\n"));
    Collected c;
    CollectUntil(term, c, "hello-5");
    if (drop) {
      relay.Cut();
    } else {
      EXPECT_TRUE(term.Close());
      EXPECT_TRUE(term.Close());
      EXPECT_FALSE(term.IsAlive());
    }
    CollectUntil(term, c, "");
    ASSERT_TRUE(c.ended);
    EXPECT_EQ(c.items.back().data, terminal::kConnectionLost);
    EXPECT_EQ(c.items.back().type, terminal::kOutputEvent);
    EXPECT_FALSE(term.IsAlive());
    EXPECT_TRUE(term.Close());  // after a drop: success, nothing else
    if (drop) {
      EXPECT_TRUE(conn->Done().WaitFor(std::chrono::seconds(10)));
    }
  }
}

}  // namespace

// A host whose shell stops reading (raw mode, sleeping) while 8 MiB are pasted: every paste
// call returns (queued, or refused once the queue is full), a second tab on the same
// connection keeps answering, and closing the stalled tab returns.
TEST(SshTerminal, StalledPasteBlocksNobody) {
  REQUIRE_SSHD();
  World w;
  auto conn = Connect(w, sshd->Port("main"));
  ASSERT_TRUE(conn);
  auto stalled = terminal::NewSSHTerminal("h", "host h", conn, 80, 24);
  ASSERT_TRUE(stalled) << stalled.error().Message();
  auto other = terminal::NewSSHTerminal("h", "host h", conn, 80, 24);
  ASSERT_TRUE(other) << other.error().Message();
  (*stalled)->SignalReady();
  (*other)->SignalReady();
  Collected cs;
  ASSERT_TRUE((*stalled)->Write("stty raw -echo; echo stalled-$((6*7)); sleep 300\n"));
  CollectUntil(**stalled, cs, "stalled-42");
  ASSERT_NE(cs.text.find("stalled-42"), std::string::npos);

  const std::string chunk(64 * 1024, 'p');
  size_t queued = 0, refused = 0;
  for (int i = 0; i < 128; ++i) {  // 8 MiB
    auto st = (*stalled)->Write(chunk);
    if (st) {
      ++queued;
    } else {
      ++refused;
      EXPECT_EQ(st.error().Code(), "input_queue_full") << st.error().Message();
    }
  }
  EXPECT_GT(queued, 0u);
  EXPECT_GT(refused, 0u);  // the remote window and the queue are bounded

  Collected co;
  ASSERT_TRUE((*other)->Write("echo other-$((7*6))\n"));
  CollectUntil(**other, co, "other-42");
  EXPECT_NE(co.text.find("other-42"), std::string::npos);
  // A tab on another connection to the same server answers too.
  World w2;
  auto conn2 = Connect(w2, sshd->Port("main"));
  ASSERT_TRUE(conn2);
  auto elsewhere = terminal::NewSSHTerminal("h", "host h", conn2, 80, 24);
  ASSERT_TRUE(elsewhere) << elsewhere.error().Message();
  (*elsewhere)->SignalReady();
  Collected ce;
  ASSERT_TRUE((*elsewhere)->Write("echo elsewhere-$((8*8))\n"));
  CollectUntil(**elsewhere, ce, "elsewhere-64");
  EXPECT_NE(ce.text.find("elsewhere-64"), std::string::npos);

  ASSERT_TRUE((*stalled)->Close());
  CollectUntil(**stalled, cs, "");
  EXPECT_TRUE(cs.ended);
  ASSERT_TRUE((*other)->Write("echo still-$((5*5))\n"));
  CollectUntil(**other, co, "still-25");
  EXPECT_NE(co.text.find("still-25"), std::string::npos);
}
