// ConnectionBind and TerminalBind through the registry, as the page calls them.
#include <gtest/gtest.h>

#include <thread>

#include "bindings/connection_bind.h"
#include "bindings/terminal_bind.h"
#include "store/database.h"
#include "unit/store/store_fixture.h"

namespace bindings {
namespace {

using nlohmann::json;

class FakeHosts : public connection::HostProvider {
 public:
  core::Result<connection::Host> GetHost(const std::string& id) override {
    if (id != "h1") return core::FailWrap("获取主机失败", core::Error("sql: no rows in result set"));
    connection::Host h;
    h.id = "h1";
    h.name = "web";
    h.type = "ssh";
    return h;
  }
};

class BindsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(store::Init(dir_.File("velmora.db")));
    conn_.Register(reg_);
    term_.Register(reg_);
  }
  void TearDown() override { store::Close(); }

  core::Result<json> Call(const std::string& name, json args) { return reg_.Call(name, args); }

  testutil::TempDir dir_;
  core::Logger quiet_{nullptr, nullptr};
  std::vector<std::tuple<std::string, std::string, std::string>> history_;
  std::vector<std::string> before_;
  connection::Manager m_{nullptr, nullptr, nullptr, std::make_shared<FakeHosts>(), &quiet_};
  ConnectionBind conn_{m_, ConnectionBind::Hooks{
                               [this](const std::string& h, const std::string& s, const std::string& e) {
                                 history_.emplace_back(h, s, e);
                               },
                               nullptr,
                               {[this](const std::string& id) { before_.push_back(id); }}}};
  TerminalBind term_{m_};
  bridge::Registry reg_;
};

TEST_F(BindsTest, LocalSessionsThroughTheBridge) {
  auto id = Call("ConnectionBind.ConnectLocal", json::array());
  ASSERT_TRUE(id) << id.error().Message();
  std::string sid = id->get<std::string>();
  EXPECT_TRUE(Call("ConnectionBind.SignalSessionReady", {sid}));
  EXPECT_TRUE(Call("ConnectionBind.SignalSessionReady", {"unknown"})) << "no-error operations always resolve";
  EXPECT_TRUE(Call("TerminalBind.ResizeTerminal", {sid, 100, 30}));
  auto bad = Call("TerminalBind.ResizeTerminal", {sid, 0, 0});
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().Message().find("终端尺寸无效"), std::string::npos);
  EXPECT_TRUE(Call("TerminalBind.SendInput", {sid, "echo hi\n"}));
  for (auto op : {"TerminalBind.AttachView", "TerminalBind.DetachView"}) {
    EXPECT_TRUE(Call(op, {sid}));
    EXPECT_TRUE(Call(op, {"unknown"}));
  }
  EXPECT_TRUE(Call("TerminalBind.AckOutput", {sid, 5000}));
  EXPECT_TRUE(Call("TerminalBind.AckOutput", {"unknown", -3}));
  EXPECT_TRUE(Call("TerminalBind.SetActiveSession", {sid}));
  EXPECT_EQ(m_.GetActiveSession().id, sid);

  // Reconnecting a local tab opens a new session and leaves the old one registered.
  auto again = Call("ConnectionBind.ReconnectSSH", {sid, "local:/bin/sh"});
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_NE(again->get<std::string>(), sid);
  auto list = Call("ConnectionBind.GetSessions", json::array());
  ASSERT_TRUE(list);
  EXPECT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0]["hostId"], "local");
  EXPECT_TRUE((*list)[0]["isLocal"].get<bool>());

  ASSERT_TRUE(Call("ConnectionBind.Disconnect", {sid}));
  EXPECT_EQ(before_, std::vector<std::string>{sid});
  auto gone = Call("ConnectionBind.Disconnect", {sid});
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().Message(), "会话不存在: " + sid);

  auto shells = Call("ConnectionBind.ListLocalShells", json::array());
  ASSERT_TRUE(shells);
  ASSERT_FALSE(shells->empty());
  EXPECT_TRUE((*shells)[0].contains("available"));
}

TEST_F(BindsTest, SshHostsAreLoadedAndAttemptsRecorded) {
  auto missing = Call("ConnectionBind.ConnectSSH", {"nope"});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message().rfind("主机不存在: 获取主机失败: ", 0), 0u);
  EXPECT_TRUE(history_.empty());
  auto failed = Call("ConnectionBind.ConnectSSH", {"h1"});
  ASSERT_FALSE(failed);
  ASSERT_EQ(history_.size(), 1u);
  EXPECT_EQ(std::get<0>(history_[0]), "h1");
  EXPECT_EQ(std::get<1>(history_[0]), "failed");
  EXPECT_EQ(std::get<2>(history_[0]), failed.error().Message());
}

TEST_F(BindsTest, HistoryAndPresets) {
  EXPECT_TRUE(Call("TerminalBind.RecordCommand", {"s1", "local", ""}));
  EXPECT_TRUE(Call("TerminalBind.RecordCommand", {"s1", "local", "ls -la"}));
  EXPECT_TRUE(Call("TerminalBind.RecordCommand", {"s2", "local", "pwd"}));
  auto h = Call("TerminalBind.GetCommandHistory", {"s1"});
  ASSERT_TRUE(h);
  ASSERT_EQ(h->size(), 1u);
  EXPECT_EQ((*h)[0]["command"], "ls -la");
  EXPECT_EQ((*h)[0]["success"], true);
  EXPECT_EQ((*h)[0]["duration"], -1) << "how long a typed line ran is not known";
  EXPECT_TRUE((*h)[0].contains("timestamp"));
  ASSERT_TRUE(Call("TerminalBind.ClearCommandHistory", {"s1"}));
  EXPECT_TRUE(Call("TerminalBind.GetCommandHistory", {"s1"})->empty());
  EXPECT_EQ(Call("TerminalBind.GetCommandHistory", {"s2"})->size(), 1u);

  for (auto args : {json{"", "x", "k8s"}, json{"n", "", ""}}) {
    auto r = Call("TerminalBind.AddCommandPreset", args);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "命令名称和内容不能为空");
  }
  size_t builtin = Call("TerminalBind.ListCommandPresets", json::array())->size();
  ASSERT_TRUE(Call("TerminalBind.AddCommandPreset", {"mine", "uptime", ""}));
  auto presets = Call("TerminalBind.ListCommandPresets", json::array());
  ASSERT_EQ(presets->size(), builtin + 1);
  auto mine = presets->back();
  EXPECT_EQ(mine["name"], "mine");
  EXPECT_EQ(mine["builtin"], false);
  EXPECT_TRUE(Call("TerminalBind.DeleteCommandPreset", {(*presets)[0]["id"]}));  // built-in: kept
  EXPECT_TRUE(Call("TerminalBind.DeleteCommandPreset", {mine["id"]}));
  EXPECT_EQ(Call("TerminalBind.ListCommandPresets", json::array())->size(), builtin);
}

}  // namespace
}  // namespace bindings
