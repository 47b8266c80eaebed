// Commands run in SSH sessions of the session manager against a real sshd: background runs on
// exec channels of the tab's own connection, and a run typed into the tab's terminal.
#include <gtest/gtest.h>

#include <future>

#include "connection/session_manager.h"
#include "ssh_test_support.h"

namespace {

using namespace std::chrono_literals;
using connection::ExecResult;

std::string ErrorText(const ExecResult& r) { return r.error ? r.error->Message() : ""; }

class SshExec : public ::testing::Test {
 protected:
  // Opens an SSH tab on host "h"; false when the fixture is missing.
  void Open() {
    auto* sshd = testing_sshd::Sshd::Get();
    store::Host h;
    h.id = "h";
    h.name = "host h";
    h.type = "ssh";
    h.address = "127.0.0.1";
    h.port = sshd->Port("main");
    h.username = sshd->User();
    h.auth_type = "private_key";
    hosts_->hosts["h"] = h;
    creds_->creds["h"] = connection::Credentials("", sshd->Key("ed25519"), "");
    auto id = m_.ConnectSSH(core::Context::Background(), h);
    ASSERT_TRUE(id) << id.error().Message();
    sid_ = *id;
    m_.SignalReady(sid_);
  }
  ExecResult Exec(const std::string& cmd, const core::Context& ctx = core::Context::Background(),
                  const std::string& session = "SELF") {
    return m_.ExecuteCommand(ctx, "h", session == "SELF" ? sid_ : session, cmd);
  }

  std::shared_ptr<ssh_test::MemCredentials> creds_ = std::make_shared<ssh_test::MemCredentials>();
  std::shared_ptr<ssh_test::MemFingerprints> fps_ = std::make_shared<ssh_test::MemFingerprints>();
  std::shared_ptr<ssh_test::MemHosts> hosts_ = std::make_shared<ssh_test::MemHosts>();
  core::Logger quiet_{nullptr, nullptr};
  bridge::Emitter em_;
  connection::Manager m_{&em_, creds_, fps_, hosts_, &quiet_};
  std::string sid_;
};

TEST_F(SshExec, BackgroundOutcomesTable) {
  REQUIRE_SSHD();
  Open();
  struct Case {
    std::string command;
    std::string session;  // "SELF": the tab's id
    std::string output;
    std::string error;
  } cases[] = {
      {"echo hi", "SELF", "hi\n", ""},
      {"echo out; echo err >&2; exit 1", "SELF", "", "命令执行失败: Process exited with status 1"},
      // No tab with this id: the host's open tab lends its connection.
      {"echo via-host", "ssh-h-0", "via-host\n", ""},
      {"cat", "SELF", "", ""},  // standard input is empty
      {"printf '\\344\\270\\255'", "SELF", "中", ""},
      {std::string("echo a\0b", 8), "SELF", "", "命令执行失败: 命令包含 NUL 字节，已拒绝"},
      {"echo " + std::string(1 << 20, 'x'), "SELF", "",
       "命令执行失败: 命令过长: 1048581 字节，上限 65536 字节"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command.substr(0, 40));
    auto r = Exec(c.command, core::Context::Background(), c.session);
    EXPECT_EQ(ErrorText(r), c.error);
    if (c.command.find("exit 1") != std::string::npos) {
      // Both streams are kept; their relative order depends on the server.
      EXPECT_NE(r.output.find("out\n"), std::string::npos) << r.output;
      EXPECT_NE(r.output.find("err\n"), std::string::npos) << r.output;
    } else {
      EXPECT_EQ(r.output, c.output);
    }
  }
  auto other = m_.ExecuteCommand(core::Context::Background(), "h-other", "", "true");
  EXPECT_EQ(ErrorText(other), "主机没有活跃的 SSH 连接，请先在终端中建立连接");
}

// Cancellation ends the wait, a flood stops at the limit, runs in parallel share the
// connection with the terminal, and the connection keeps serving all of them.
TEST_F(SshExec, CancelLimitAndParallelRunsLeaveTheConnectionWorking) {
  REQUIRE_SSHD();
  Open();
  auto ctx = core::Context::WithTimeout(core::Context::Background(), 300ms);
  auto r = Exec("echo started; sleep 1000", ctx);
  EXPECT_EQ(ErrorText(r), "命令执行失败: context deadline exceeded");
  EXPECT_EQ(r.output, "started\n");

  auto flood = Exec("yes 界界");
  EXPECT_EQ(ErrorText(flood), "命令执行失败: 输出超过 4194304 字节，已停止读取");
  EXPECT_EQ(flood.output.size(), connection::kMaxExecOutput - 2);  // whole characters only

  std::vector<std::future<ExecResult>> runs;
  for (int i = 0; i < 6; ++i) {
    runs.push_back(std::async(std::launch::async, [this, i] {
      return Exec("head -c 200000 /dev/zero | tr '\\0' " + std::string(1, 'a' + i));
    }));
  }
  ASSERT_TRUE(m_.SendInput(sid_, "echo TYPED_$((4*4))\n"));
  for (int i = 0; i < 6; ++i) {
    auto got = runs[i].get();
    EXPECT_FALSE(got.error) << ErrorText(got);
    EXPECT_EQ(got.output, std::string(200000, 'a' + i));
  }
  auto after = Exec("echo still-here");
  EXPECT_EQ(after.output, "still-here\n");
}

TEST_F(SshExec, TypedIntoTheTerminal) {
  REQUIRE_SSHD();
  Open();
  connection::PtyExecTiming t;
  t.poll = 20ms;
  t.quiet = 1s;
  t.prompt_quiet = 2s;
  t.limit = 5s;
  t.prompt_limit = 8s;
  m_.SetPtyExecTiming(t);
  auto first = m_.ExecuteCommandInPTY(core::Context::Background(), "h", sid_, "true",
                                      connection::InputSource::kAgent);
  ASSERT_FALSE(first.error) << ErrorText(first);
  auto r = m_.ExecuteCommandInPTY(core::Context::Background(), "h", sid_, "uname -a",
                                  connection::InputSource::kAgent);
  ASSERT_FALSE(r.error) << ErrorText(r);
  EXPECT_FALSE(r.prompt_detected);
  EXPECT_EQ(r.output.rfind("uname -a", 0), 0u) << r.output;
  EXPECT_NE(r.output.find("Linux"), std::string::npos) << r.output;
}

}  // namespace
