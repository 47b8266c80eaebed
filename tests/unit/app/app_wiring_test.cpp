// The application as built: its registry reaches a saved host over SSH, with the store
// adapters and the connection-history hooks it wires.
#include <gtest/gtest.h>

#include <cstdlib>

#include "app/app.h"
#include "unit/app/ssh_app_support.h"
#include "unit/store/store_fixture.h"

using nlohmann::json;
using testutil::Column;
using namespace app_test;

namespace {

TEST(AppWiring, SavedHostConnectsThroughTheApplication) {
  REQUIRE_SSHD();
  // The variable is set only around NewApp so that the application keeps its data in the temp dir,
  // and it is removed at once so that nothing later sees it.
  testutil::TempDir dir;
  ::setenv("VELMORA_DATA_DIR", dir.path().c_str(), 1);
  auto app = app::NewApp();
  ::unsetenv("VELMORA_DATA_DIR");
  bridge::Registry reg;
  app->RegisterServices(reg);
  Events events(app->emitter());
  auto call = [&](const std::string& name, json args) {
    auto r = reg.Call(name, args);
    EXPECT_TRUE(r.has_value()) << name << ": " << (r ? "" : r.error().Message());
    return r.value_or(json());
  };
  // The application's RegisterServices must bind each of these names.
  for (const char* op : {"HostBind.AddHost", "HostBind.MoveGroup", "ConnectionBind.TestConnection",
                         "ConnectionBind.TrustNewFingerprint", "ConnectionBind.AnswerAuthPrompt",
                         "ConnectionBind.CancelAuthPrompt", "HostBind.ImportSshConfig"}) {
    EXPECT_TRUE(reg.Has(op)) << op;
  }
  json form = SshForm("app", sshd->Port("main"), sshd->User(),
                      {{"authType", "private_key"}, {"privateKey", sshd->Key("ed25519")}});
  // Locked vault: the host is saved, its key is not.
  auto locked = reg.Call("HostBind.AddHost", json::array({form}));
  // The host row is written before its secret, so after unlocking the listed id is passed to
  // UpdateHost to store the key on that row instead of adding a second host.
  ASSERT_FALSE(locked.has_value());
  EXPECT_EQ(locked.error().Message(), "保险箱未解锁，请先输入主密码");
  call("VaultBind.SetupMasterPassword", json::array({"correct horse"}));
  auto hosts = call("HostBind.ListHosts", json::array());
  ASSERT_EQ(hosts.size(), 1u);
  form["id"] = hosts[0]["id"];
  std::string host = call("HostBind.UpdateHost", json::array({form}));

  std::string sid = call("ConnectionBind.ConnectSSH", json::array({host}));
  ASSERT_FALSE(sid.empty());
  call("ConnectionBind.SignalSessionReady", json::array({sid}));
  call("TerminalBind.SendInput", json::array({sid, "echo $((6*7))\n"}));
  EXPECT_TRUE(events.WaitText(sid, "42\r\n"));
  // One success row and a set lastConnectedAt show that the application wired the history and
  // last-connected hooks into its connection bind.
  EXPECT_EQ(Column("SELECT status FROM conn_history WHERE host_id = ?", {host}),
            std::vector<std::string>{"success"});
  EXPECT_FALSE(call("HostBind.ListHosts", json::array())[0]["lastConnectedAt"].is_null());
  call("ConnectionBind.Disconnect", json::array({sid}));
  EXPECT_TRUE(events.Saw("session:closed"));
  app->ServiceShutdown();
}

}  // namespace
