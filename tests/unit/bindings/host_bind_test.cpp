// HostBind through the service registry on a real database and a real vault: saving hosts
// (normalised fields, kept secrets, a locked vault), refused input, and the tree operations.
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "bindings/host_bind.h"
#include "store/credential_repo.h"
#include "unit/store/store_fixture.h"
#include "vault/vault.h"

using nlohmann::json;
using testutil::Column;

namespace {

// Fixture on StoreTest's database. Before each test the bind is registered into its own registry
// and the vault is unlocked, so every operation is reached by name through the registry, as the
// page reaches it.
class HostBindTest : public testutil::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    bind_.Register(reg_);
    // A fixed 32-byte key. LockedVaultSavesTheHostButNotItsSecrets unlocks again with the same
    // bytes and then expects to decrypt what it saved.
    vault_.Unlock(vault::SecretBytes(std::string(32, 'k')));
  }
  // args is a JSON array of positional arguments. The result is either the operation's JSON or an
  // error.
  core::Result<json> Call(const std::string& name, json args) { return reg_.Call(name, args); }
  // Records a failure without stopping the test, and returns "" for an error or for a non-string
  // result. Callers that need a real id therefore check it afterwards, for example against a size
  // of 36 or for being non-empty.
  std::string MustCall(const std::string& name, json args) {
    auto r = Call(name, std::move(args));
    EXPECT_TRUE(r.has_value()) << name << ": " << (r ? "" : r.error().Message());
    return r && r->is_string() ? r->get<std::string>() : "";
  }
  // A valid password-auth SSH host. json::update lets extra replace or add keys, so each case
  // names only the fields it varies.
  static json Form(json extra = json::object()) {
    json f = {{"name", "web"},       {"type", "ssh"},   {"address", "10.0.0.1"},
              {"port", 22},          {"username", "root"}, {"authType", "password"},
              {"aiPolicy", "allow_cloud"}};
    f.update(extra);
    return f;
  }
  // The host's secrets, decrypted.
  std::vector<std::string> Secrets(const std::string& id) {
    // Reads the credential row by host id. It decrypts password, private key and passphrase in
    // that order, which is the order of the expected vectors below, and it needs the vault
    // unlocked.
    auto row = store::GetCredential(id);
    EXPECT_TRUE(row.has_value());
    if (!row) return {};
    auto plain = [&](const std::string& env) { return std::string(vault_.Decrypt(env)->View()); };
    return {plain(row->password), plain(row->private_key), plain(row->passphrase)};
  }

  // Members are built in declaration order, so vault_ exists before bind_ is constructed with a
  // reference to it.
  vault::Vault vault_;
  bindings::HostBind bind_{vault_};
  bridge::Registry reg_;
};

// Compared as an exact set: adding or removing an operation in HostBind means changing this list.
TEST_F(HostBindTest, RegistersEveryOperation) {
  std::set<std::string> want = {
      "HostBind.AddGroup",   "HostBind.AddHost",    "HostBind.DeleteGroup", "HostBind.DeleteHost",
      "HostBind.ImportSshConfig", "HostBind.JumpDependents",
      "HostBind.ListGroups", "HostBind.ListHosts",  "HostBind.MoveGroup",   "HostBind.MoveHost",
      "HostBind.UpdateGroup", "HostBind.UpdateHost"};
  auto names = reg_.Names();
  EXPECT_EQ(std::set<std::string>(names.begin(), names.end()), want);
}

// Each case adds one host and then looks it up by id in ListHosts. want holds only the fields
// checked; null means the host must not appear at all.
TEST_F(HostBindTest, SavedFieldsAreNormalised) {
  struct Case {
    const char* label;
    json form;
    json want;  // fields of the listed host (null: not listed)
  } cases[] = {
      {"port 0 is 22, fields trimmed, empty policy allows cloud, tags as JSON text",
       Form({{"name", "  web  "}, {"address", " 10.0.0.9\t"}, {"username", " admin "},
             {"port", 0}, {"aiPolicy", ""}, {"tags", {"web", "prod \"eu\""}}}),
       {{"name", "web"}, {"address", "10.0.0.9"}, {"username", "admin"}, {"port", 22},
        {"aiPolicy", "allow_cloud"}, {"tags", R"(["web","prod \"eu\""])"}, {"sortOrder", 0}}},
      {"no tag list", Form({{"name", "db"}}), {{"tags", "null"}}},
      {"agent type with a trimmed identity file",
       Form({{"name", "a"}, {"authType", "agent"}, {"identityFile", " ~/.ssh/work "}}),
       {{"authType", "agent"}, {"identityFile", "~/.ssh/work"}}},
      {"other types list an empty identity file", Form({{"name", "p"}}), {{"identityFile", ""}}},
      {"agent forwarding is off unless asked", Form({{"name", "f0"}}), {{"forwardAgent", false}}},
      {"agent forwarding kept when asked",
       Form({{"name", "f1"}, {"forwardAgent", true}}),
       {{"forwardAgent", true}}},
      {"a local host is stored fixed and never listed",
       Form({{"name", "me"}, {"type", "local"}, {"address", "x"}, {"port", 2222}}), nullptr},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.label);
    std::string id = MustCall("HostBind.AddHost", json::array({c.form}));
    // Every id is a 36-character string; the length alone guards against MustCall's "" on failure.
    ASSERT_EQ(id.size(), 36u);
    auto list = Call("HostBind.ListHosts", json::array());
    ASSERT_TRUE(list.has_value());
    const json* found = nullptr;
    for (auto& h : *list) {
      if (h["id"] == id) found = &h;
    }
    // A local host is hidden from the list. Its stored address, port and username are fixed
    // whatever the form sent, so address "x" with port 2222 becomes "localhost|0|local".
    if (c.want.is_null()) {
      EXPECT_EQ(found, nullptr);
      EXPECT_EQ(Column("SELECT address || '|' || port || '|' || username FROM hosts WHERE id = ?",
                       {id}),
                std::vector<std::string>{"localhost|0|local"});
      continue;
    }
    ASSERT_NE(found, nullptr);
    // Only the keys named in want are compared. tags arrives as serialised JSON text, so the list
    // web and prod "eu" reads back as one string with the inner quotes escaped.
    for (auto& [k, v] : c.want.items()) EXPECT_EQ((*found)[k], v) << k;
  }
}

// Each bad input must fail, with the message matched whole or, when partial is set, as a
// substring. The table must stay empty after every case.
TEST_F(HostBindTest, BadInputIsRefusedAndStoresNothing) {
  struct Case {
    const char* label;
    json args;
    std::string error;  // whole text, or a part of it when partial
    bool partial = false;
  } cases[] = {
      {"blank name", json::array({Form({{"name", "   "}})}), "保存主机失败: 请输入主机名称"},
      {"huge name", json::array({Form({{"name", std::string(256, 'x')}})}),
       "保存主机失败: 主机名称过长（最多 255 个字符）"},
      {"port above range", json::array({Form({{"port", 65536}})}), "保存主机失败: 端口范围 1-65535"},
      {"negative port", json::array({Form({{"port", -1}})}), "保存主机失败: 端口范围 1-65535"},
      {"port as text", json::array({Form({{"port", "22"}})}), "port 必须是整数", true},
      {"tags not a list", json::array({Form({{"tags", "web"}})}), "tags 必须是列表", true},
      {"unknown group", json::array({Form({{"groupId", "nope"}})}),
       "保存主机失败: 添加主机失败: 分组不存在或已删除 (group_id=\"nope\")"},
      {"unknown type", json::array({Form({{"type", "telnet"}})}),
       "保存主机失败: 添加主机失败: CHECK constraint failed", true},
      {"form not an object", json::array({"web"}), "HostInput 必须是对象", true},
      {"identity file path too long",
       json::array({Form({{"authType", "agent"}, {"identityFile", std::string(4097, 'k')}})}),
       "保存主机失败: 私钥文件路径过长（最多 4096 字节）"},
      {"agent forwarding as text", json::array({Form({{"forwardAgent", "yes"}})}), "boolean", true},
      {"identity file path with a newline",
       json::array({Form({{"authType", "agent"}, {"identityFile", "~/.ssh/a\nb"}})}),
       "保存主机失败: 私钥文件路径含有控制字符"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto r = Call("HostBind.AddHost", c.args);
    ASSERT_FALSE(r.has_value());
    if (c.partial) {
      EXPECT_NE(r.error().Message().find(c.error), std::string::npos) << r.error().Message();
    } else {
      EXPECT_EQ(r.error().Message(), c.error);
    }
    // The count stays 0 even for the unknown type, whose message shows the database's CHECK
    // constraint refused it. So no failed add leaves a row behind.
    EXPECT_EQ(Column("SELECT COUNT(*) FROM hosts")[0], "0");
  }
  // 255 characters of three bytes each are within the limit.
  std::string wide;
  // "名" is three bytes in UTF-8, so this name is 765 bytes long. It is accepted because the name
  // limit counts characters, while the identity-file limit above counts bytes. Port 65535 is the
  // inclusive top of the range.
  for (int i = 0; i < 255; ++i) wide += "名";
  MustCall("HostBind.AddHost", json::array({Form({{"name", wide}, {"port", 65535}})}));

  // An edit of an existing host keeps the row as it was when refused.
  std::string id = MustCall("HostBind.AddHost", json::array({Form()}));
  // Snapshot of the row as name and port joined, for example "web22", to compare after the refused
  // edits.
  auto row = Column("SELECT name || port FROM hosts WHERE id = ?", {id});
  // One edit is refused by port range and one by an unknown group. Neither may change any column
  // of the existing row.
  EXPECT_FALSE(Call("HostBind.UpdateHost", json::array({Form({{"id", id}, {"port", 70000}})})));
  EXPECT_FALSE(Call("HostBind.UpdateHost", json::array({Form({{"id", id}, {"groupId", "x"}})})));
  EXPECT_EQ(Column("SELECT name || port FROM hosts WHERE id = ?", {id}), row);
}

// A host is saved with all three secrets. Later edits show which form fields replace a stored
// secret and which leave it alone.
TEST_F(HostBindTest, EditingKeepsSecretsThatAreNotRetyped) {
  std::string id = MustCall(
      "HostBind.AddHost",
      json::array({Form({{"password", "pw1"}, {"privateKey", "KEY1"}, {"passphrase", "pp1"}})}));
  EXPECT_EQ(Secrets(id), (std::vector<std::string>{"pw1", "KEY1", "pp1"}));
  // The raw password column must not contain the plaintext, so the secret is stored only in
  // encrypted form.
  auto stored = Column("SELECT password_enc FROM credentials WHERE host_id = ?", {id});
  EXPECT_EQ(stored[0].find("pw1"), std::string::npos) << "stored in the clear";

  // Empty secret fields: the host changes, the secrets stay.
  EXPECT_EQ(MustCall("HostBind.UpdateHost", json::array({Form({{"id", id}, {"name", "web2"}})})),
            id);
  // Empty secret fields in an edit mean "unchanged", not "clear".
  EXPECT_EQ(Secrets(id), (std::vector<std::string>{"pw1", "KEY1", "pp1"}));
  EXPECT_EQ(Column("SELECT name FROM hosts WHERE id = ?", {id})[0], "web2");

  // Only a new password: key and passphrase stay.
  MustCall("HostBind.UpdateHost", json::array({Form({{"id", id}, {"password", "pw2"}})}));
  EXPECT_EQ(Secrets(id), (std::vector<std::string>{"pw2", "KEY1", "pp1"}));

  // A passphrase without a key is dropped.
  MustCall("HostBind.UpdateHost",
           json::array({Form({{"id", id}, {"password", "pw3"}, {"passphrase", "pp9"}})}));
  // The password is replaced, but pp9 is dropped because the same form carries no private key. The
  // passphrase is kept as pp1.
  EXPECT_EQ(Secrets(id), (std::vector<std::string>{"pw3", "KEY1", "pp1"}));
}

// With authType agent, leftover password, key and passphrase are discarded, and no credentials row
// is created at all.
TEST_F(HostBindTest, AgentHostsStoreNoSecret) {
  // Whatever the form still carries from another type, nothing reaches the credentials table.
  std::string id = MustCall("HostBind.AddHost", json::array({Form({{"authType", "agent"},
                                                                   {"password", "pw"},
                                                                   {"privateKey", "key"},
                                                                   {"passphrase", "pp"}})}));
  ASSERT_FALSE(id.empty());
  EXPECT_EQ(Column("SELECT COUNT(*) FROM credentials WHERE host_id = ?", {id})[0], "0");
}

// With the vault locked, AddHost reports an error that core::Is matches to ErrVaultLocked. The
// host row is still written, so a failed call can leave a saved host without its secrets.
TEST_F(HostBindTest, LockedVaultSavesTheHostButNotItsSecrets) {
  vault_.Lock();
  auto r = Call("HostBind.AddHost", json::array({Form({{"password", "pw1"}})}));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "保险箱未解锁，请先输入主密码");
  EXPECT_TRUE(core::Is(r.error(), vault::ErrVaultLocked()));
  auto ids = Column("SELECT id FROM hosts");
  ASSERT_EQ(ids.size(), 1u) << "the host row is saved";
  EXPECT_EQ(Column("SELECT COUNT(*) FROM credentials")[0], "0");

  // Without secrets a locked vault is no obstacle.
  EXPECT_EQ(MustCall("HostBind.UpdateHost", json::array({Form({{"id", ids[0]}, {"name", "x"}})})),
            ids[0]);
  // Same key as SetUp. After unlocking, resending just the password stores it for the host saved
  // while the vault was locked.
  vault_.Unlock(vault::SecretBytes(std::string(32, 'k')));
  MustCall("HostBind.UpdateHost", json::array({Form({{"id", ids[0]}, {"password", "pw1"}})}));
  EXPECT_EQ(Secrets(ids[0])[0], "pw1");
}

// In MoveGroup and MoveHost the first argument is the item moved, the second the target parent and
// the fourth the drop mode. Group b is nested in a, so moving a inside b would make a cycle and is
// refused.
TEST_F(HostBindTest, GroupsAndMovesGoThroughTheStore) {
  std::string a = MustCall("HostBind.AddGroup", json::array({{{"name", "a"}, {"parentId", ""}}}));
  std::string b = MustCall("HostBind.AddGroup", json::array({{{"name", "b"}, {"parentId", a}}}));
  ASSERT_EQ(a.size(), 36u);
  EXPECT_TRUE(Call("HostBind.UpdateGroup",
                   json::array({{{"id", b}, {"name", "b2"}, {"parentId", a}, {"sortOrder", 0}}})));
  auto groups = Call("HostBind.ListGroups", json::array());
  ASSERT_TRUE(groups.has_value());
  ASSERT_EQ(groups->size(), 2u);

  std::string h = MustCall("HostBind.AddHost", json::array({Form({{"groupId", b}})}));
  auto self = Call("HostBind.MoveGroup", json::array({a, b, "", "inside"}));
  ASSERT_FALSE(self.has_value());
  EXPECT_EQ(self.error().Message(), "不能把分组移入它自己的子分组");
  EXPECT_EQ(Call("HostBind.MoveHost", json::array({h, "", "", "diagonal"})).error().Message(),
            "未知的 dropMode: diagonal");
  // b is moved to the root first, so deleting a later removes only a and not b.
  EXPECT_TRUE(Call("HostBind.MoveGroup", json::array({b, "", "", "root"})));
  EXPECT_TRUE(Call("HostBind.MoveHost", json::array({h, a, "", "inside"})));
  EXPECT_EQ(Column("SELECT group_id FROM hosts")[0], a);

  // Deleting a group keeps its hosts: h stays, with an empty group_id.
  EXPECT_TRUE(Call("HostBind.DeleteGroup", json::array({a})));
  EXPECT_EQ(Column("SELECT group_id FROM hosts")[0], "");
  EXPECT_TRUE(Call("HostBind.DeleteHost", json::array({h})));
  EXPECT_EQ(Column("SELECT COUNT(*) FROM hosts")[0], "0");
}

}  // namespace

// Deleting a jump host breaks the hosts that connect through it: they are listed first.
TEST_F(HostBindTest, JumpDependentsNameTheHostsThatUseAJumpHost) {
  // bastion is the jump host of web and db, and web is the jump host of far. Only direct
  // dependents are returned, so far is absent from bastion's set. Empty and unknown ids give an
  // empty list, not an error.
  std::string bastion = MustCall("HostBind.AddHost", json::array({Form({{"name", "bastion"}})}));
  std::string other = MustCall("HostBind.AddHost", json::array({Form({{"name", "other"}})}));
  std::string web = MustCall("HostBind.AddHost", json::array({Form({{"name", "web"}, {"jumpHost", bastion}})}));
  std::string db = MustCall("HostBind.AddHost", json::array({Form({{"name", "db"}, {"jumpHost", bastion}})}));
  MustCall("HostBind.AddHost", json::array({Form({{"name", "far"}, {"jumpHost", web}})}));
  struct Case {
    std::string id;
    std::set<std::string> want;  // names
  } cases[] = {{bastion, {"web", "db"}}, {web, {"far"}}, {other, {}}, {db, {}}, {"", {}}, {"ghost", {}}};
  for (const auto& c : cases) {
    auto r = Call("HostBind.JumpDependents", json::array({c.id}));
    ASSERT_TRUE(r) << r.error().Message();
    std::set<std::string> names;
    for (auto& h : *r) names.insert(h["name"].get<std::string>());
    EXPECT_EQ(names, c.want) << c.id;
  }
}

// Editing a host or a group (as the page does: no order in the host form, sortOrder 0 in the
// group record) keeps its place among its siblings; moving it into another parent through
// the edit puts it at the end there.
TEST_F(HostBindTest, EditsKeepTheTreeOrder) {
  // Both helpers return "name:sort_order" strings sorted by order and then name. host_order leaves
  // out rows of type local.
  auto host_order = [&](const std::string& group) {
    return Column("SELECT name || ':' || sort_order FROM hosts WHERE group_id = ? AND type != "
                  "'local' ORDER BY sort_order, name",
                  {group});
  };
  auto group_order = [&](const std::string& parent) {
    return Column("SELECT name || ':' || sort_order FROM groups WHERE parent_id = ? "
                  "ORDER BY sort_order, name",
                  {parent});
  };
  std::map<std::string, std::string> host_ids, group_ids;
  // Each item is moved to the root with mode "root". The expected 10, 20, 30 shows that such moves
  // number siblings in steps of 10, in the order they were moved.
  for (const char* name : {"a", "b", "c"}) {
    host_ids[name] = MustCall("HostBind.AddHost", json::array({Form({{"name", name}})}));
    ASSERT_TRUE(Call("HostBind.MoveHost", json::array({host_ids[name], "", "", "root"})));
    group_ids[name] =
        MustCall("HostBind.AddGroup", json::array({{{"name", name}, {"parentId", ""}}}));
    ASSERT_TRUE(Call("HostBind.MoveGroup", json::array({group_ids[name], "", "", "root"})));
  }
  const std::vector<std::string> hosts_before = host_order("");
  const std::vector<std::string> groups_before = group_order("");
  ASSERT_EQ(hosts_before, (std::vector<std::string>{"a:10", "b:20", "c:30"}));
  ASSERT_EQ(groups_before, (std::vector<std::string>{"a:10", "b:20", "c:30"}));

  // The last of each is edited: a host's address, a group's name.
  MustCall("HostBind.UpdateHost",
           json::array({Form({{"id", host_ids["c"]}, {"name", "c"}, {"address", "10.0.0.3"}})}));
  // sortOrder 0 is what the page sends in a group edit. The check below shows that 0 here does not
  // move the group to the front.
  ASSERT_TRUE(Call("HostBind.UpdateGroup",
                   json::array({{{"id", group_ids["c"]}, {"name", "c"}, {"parentId", ""},
                                 {"sortOrder", 0}}})));
  EXPECT_EQ(host_order(""), hosts_before);
  EXPECT_EQ(group_order(""), groups_before);
  // ListHosts returns root hosts in sort_order, so a, b, c stays a, b, c after the edit.
  auto listed = Call("HostBind.ListHosts", json::array());
  ASSERT_TRUE(listed.has_value());
  std::vector<std::string> names;
  for (const auto& h : *listed) names.push_back(h["name"]);
  EXPECT_EQ(names, (std::vector<std::string>{"a", "b", "c"}));

  // Edited into group a: the host goes to the end there, and b and c close the gap it left.
  MustCall("HostBind.AddHost", json::array({Form({{"name", "x"}, {"groupId", group_ids["a"]}})}));
  // x was added straight into group a and has sort_order 0. Editing host a into that group places
  // it after x at 10, and the root renumbers to b:10 and c:20.
  json edit_a = Form({{"id", host_ids["a"]}, {"name", "a"}, {"groupId", group_ids["a"]}});
  MustCall("HostBind.UpdateHost", json::array({edit_a}));
  EXPECT_EQ(host_order(group_ids["a"]), (std::vector<std::string>{"x:0", "a:10"}));
  EXPECT_EQ(host_order(""), (std::vector<std::string>{"b:10", "c:20"}));
  // A group given another parent goes to the end of that parent's children.
  json regroup = {
      {"id", group_ids["a"]}, {"name", "a"}, {"parentId", group_ids["b"]}, {"sortOrder", 0}};
  // A new parent in a group edit appends the group there (a:10 under b) and closes the gap at the
  // root.
  ASSERT_TRUE(Call("HostBind.UpdateGroup", json::array({regroup})));
  EXPECT_EQ(group_order(group_ids["b"]), (std::vector<std::string>{"a:10"}));
  EXPECT_EQ(group_order(""), (std::vector<std::string>{"b:10", "c:20"}));
}
