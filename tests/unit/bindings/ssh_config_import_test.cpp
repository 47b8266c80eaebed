// HostBind.ImportSshConfig on a real database with a configuration tree in a temporary home:
// what a first import creates (aliases, wildcard defaults, Include, ProxyJump chains, faulty
// jumps), what a second import changes and keeps, deleted hosts staying deleted, and an import
// that fails leaving nothing behind.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>

#include "bindings/host_bind.h"
#include "unit/store/store_fixture.h"
#include "vault/vault.h"

using nlohmann::json;
using testutil::Column;

namespace {

constexpr const char* kConfig = R"(Include conf.d/*.conf
Host bastion
  HostName bastion.example.com
  Port 2222
  User jump
Host web1 web2
  HostName %h.internal
  ProxyJump bastion
  IdentityFile ~/.ssh/web_key
Host far
  HostName far.internal
  ProxyJump bastion,mid
Host ghost
  ProxyJump nowhere
Host loop1
  ProxyJump loop2
Host loop2
  ProxyJump loop1
Host legacy
  ProxyCommand nc %h %p
  LocalForward 8080 localhost:80
  ForwardAgent yes
Host odd
  Port abc
Host *.prod
  User produser
Host *
  User defaultuser
)";

constexpr const char* kIncluded = R"(Host mid
  HostName mid.internal
Host api.prod
  HostName 10.1.0.1
)";

// Past the bounds of the host form: a name of 256 characters, an identity file of 4097 bytes.
const std::string kTooLong = "Host " + std::string(256, 'n') + "\nHost longkey\n  IdentityFile " +
                             std::string(4097, 'k') + "\n";

class SshConfigImportTest : public testutil::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    if (const char* h = std::getenv("HOME")) old_home_ = h;
    ::setenv("HOME", home_.path().c_str(), 1);
    std::filesystem::create_directories(home_.File(".ssh/conf.d"));
    Write(".ssh/config", kConfig + kTooLong);
    Write(".ssh/conf.d/mid.conf", kIncluded);
    bind_.Register(reg_);
  }
  void TearDown() override {
    if (old_home_) ::setenv("HOME", old_home_->c_str(), 1);
    StoreTest::TearDown();
  }
  void Write(const std::string& rel, const std::string& text) {
    std::ofstream(home_.File(rel), std::ios::trunc) << text;
  }
  core::Result<json> Import(const std::string& path = "") {
    return reg_.Call("HostBind.ImportSshConfig", json::array({path}));
  }
  json MustImport() {
    auto r = Import();
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().Message());
    return r.value_or(json());
  }
  // name -> "address|port|user|auth|identity|jump name|group name|remark"
  std::map<std::string, std::string> Hosts() {
    std::map<std::string, std::string> out;
    for (const auto& row : Column(
             "SELECT h.name || '=' || h.address || '|' || h.port || '|' || h.username || '|' || "
             "h.auth_type || '|' || h.identity_file || '|' || COALESCE(j.name, '') || '|' || "
             "COALESCE(g.name, '') || '|' || h.remark FROM hosts h "
             "LEFT JOIN hosts j ON j.id = h.jump_host LEFT JOIN groups g ON g.id = h.group_id")) {
      auto eq = row.find('=');
      out[row.substr(0, eq)] = row.substr(eq + 1);
    }
    return out;
  }
  static std::map<std::string, std::string> Skipped(const json& r) {
    std::map<std::string, std::string> out;
    for (const auto& s : r["skipped"]) out[s["alias"]] = s["reason"];
    return out;
  }
  std::string IdOf(const std::string& name) {
    auto ids = Column("SELECT id FROM hosts WHERE name = ?", {name});
    return ids.empty() ? "" : ids[0];
  }

  testutil::TempDir home_;
  std::optional<std::string> old_home_;
  vault::Vault vault_;
  bindings::HostBind bind_{vault_};
  bridge::Registry reg_;
};

TEST_F(SshConfigImportTest, FirstImportMapsAliasesDefaultsAndJumpChains) {
  json r = MustImport();
  EXPECT_EQ(r["added"], 8);  // bastion web1 web2 far mid legacy odd api.prod
  EXPECT_EQ(r["updated"], 0);
  EXPECT_EQ(r["unchanged"], 0);
  EXPECT_EQ(Skipped(r), (std::map<std::string, std::string>{
                            {"ghost", "ProxyJump 指向的别名不存在: nowhere"},
                            {"loop1", "ProxyJump 形成循环"},
                            {"loop2", "ProxyJump 形成循环"},
                            {std::string(256, 'n'), "别名过长（最多 255 个字符）"},
                            {"longkey", "IdentityFile 路径过长（最多 4096 字节）"}}));
  const std::string g = "ssh_config";
  EXPECT_EQ(Hosts(),
            (std::map<std::string, std::string>{
                {"bastion", "bastion.example.com|2222|jump|agent|||" + g + "|"},
                {"web1", "web1.internal|22|defaultuser|agent|~/.ssh/web_key|bastion|" + g + "|"},
                {"web2", "web2.internal|22|defaultuser|agent|~/.ssh/web_key|bastion|" + g + "|"},
                // "bastion,mid": far jumps through mid, mid through bastion
                {"far", "far.internal|22|defaultuser|agent||mid|" + g + "|"},
                {"mid", "mid.internal|22|defaultuser|agent||bastion|" + g + "|"},
                {"legacy", "legacy|22|defaultuser|agent|||" + g + "|"},
                {"odd", "odd|22|defaultuser|agent|||" + g + "|"},
                {"api.prod", "10.1.0.1|22|produser|agent|||" + g + "|"}}));
  // One group, made once; options left out and the bad line are reported.
  EXPECT_EQ(Column("SELECT COUNT(*) FROM groups WHERE name = 'ssh_config'")[0], "1");
  std::map<std::string, std::string> notes;
  for (const auto& n : r["notes"]) notes[n["alias"]] += n["reason"].get<std::string>() + ";";
  EXPECT_NE(notes["legacy"].find("ProxyCommand"), std::string::npos) << notes["legacy"];
  EXPECT_NE(notes["legacy"].find("LocalForward"), std::string::npos) << notes["legacy"];
  // ForwardAgent is imported, not left out.
  EXPECT_EQ(notes["legacy"].find("ForwardAgent"), std::string::npos) << notes["legacy"];
  EXPECT_EQ(Column("SELECT name FROM hosts WHERE forward_agent = 1"),
            std::vector<std::string>{"legacy"});
  EXPECT_NE(notes[""].find("/.ssh/config:"), std::string::npos) << notes[""];

  // An explicit path reads the same file; a missing one is a clear error.
  auto again = Import(home_.File(".ssh/config"));
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ((*again)["unchanged"], 8);
  auto missing = Import(home_.File("nope"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_NE(missing.error().Message().find("无法读取 SSH 配置文件"), std::string::npos);
}

TEST_F(SshConfigImportTest, ReimportUpdatesWhatTheFileSetsAndKeepsUserEdits) {
  MustImport();
  const std::string web1 = IdOf("web1");
  // The user renames web1, writes a remark and moves it out of the group.
  json form = {{"id", web1},
               {"name", "Web One"},
               {"type", "ssh"},
               {"address", "web1.internal"},
               {"port", 22},
               {"username", "defaultuser"},
               {"authType", "agent"},
               {"identityFile", "~/.ssh/web_key"},
               {"jumpHost", IdOf("bastion")},
               {"remark", "mine"},
               {"groupId", ""},
               {"aiPolicy", "local_only"},
               {"forwardAgent", true}};
  ASSERT_TRUE(reg_.Call("HostBind.UpdateHost", json::array({form})).has_value());

  std::string changed = kConfig;
  changed.replace(changed.find("%h.internal"), 11, "%h.new");
  changed.replace(changed.find("ProxyJump bastion,mid"), 21, "ProxyJump none");
  changed.replace(changed.find("ForwardAgent yes"), 16, "ForwardAgent no");
  Write(".ssh/config", changed + kTooLong);
  json r = MustImport();
  EXPECT_EQ(r["added"], 0);
  EXPECT_EQ(r["updated"], 4);  // web1, web2 (address), far (jump cleared), legacy (forwarding)
  EXPECT_EQ(r["unchanged"], 4);
  // Forwarding as the file now says for legacy; web1's own choice kept (the file is silent).
  EXPECT_EQ(Column("SELECT name FROM hosts WHERE forward_agent = 1"),
            std::vector<std::string>{"Web One"});
  auto hosts = Hosts();
  EXPECT_EQ(hosts.count("web1"), 0u);
  EXPECT_EQ(hosts["Web One"], "web1.new|22|defaultuser|agent|~/.ssh/web_key|bastion||mine");
  EXPECT_EQ(Column("SELECT ai_policy FROM hosts WHERE id = ?", {web1})[0], "local_only");
  EXPECT_EQ(hosts["web2"], "web2.new|22|defaultuser|agent|~/.ssh/web_key|bastion|ssh_config|");
  EXPECT_EQ(hosts["far"], "far.internal|22|defaultuser|agent|||ssh_config|");
  // mid no longer sits in a chain, but it was imported with its jump host: it keeps it.
  EXPECT_EQ(hosts["mid"], "mid.internal|22|defaultuser|agent||bastion|ssh_config|");
}

TEST_F(SshConfigImportTest, DeletedHostsStayDeleted) {
  MustImport();
  ASSERT_TRUE(reg_.Call("HostBind.DeleteHost", json::array({IdOf("legacy")})).has_value());
  ASSERT_TRUE(reg_.Call("HostBind.DeleteHost", json::array({IdOf("mid")})).has_value());
  json r = MustImport();
  EXPECT_EQ(r["added"], 0);
  auto skipped = Skipped(r);
  EXPECT_EQ(skipped["legacy"], "已在 Velmora 中删除");
  EXPECT_EQ(skipped["mid"], "已在 Velmora 中删除");
  EXPECT_EQ(skipped["far"], "跳板主机 mid 未导入");
  auto hosts = Hosts();
  EXPECT_EQ(hosts.count("legacy") + hosts.count("mid"), 0u);
  EXPECT_EQ(hosts.size(), 6u);
}

TEST_F(SshConfigImportTest, AFailingImportLeavesNothingBehind) {
  // The database refuses the last host of the file: nothing of the import stays.
  testutil::RawExec(db_path_,
                    "CREATE TRIGGER refuse BEFORE INSERT ON hosts WHEN NEW.name = 'api.prod' "
                    "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  auto r = Import();
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().Message().find("导入 SSH 配置失败"), std::string::npos);
  EXPECT_EQ(Column("SELECT COUNT(*) FROM hosts")[0], "0");
  EXPECT_EQ(Column("SELECT COUNT(*) FROM groups")[0], "0");
  EXPECT_EQ(Column("SELECT COUNT(*) FROM ssh_config_hosts")[0], "0");
}

}  // namespace
