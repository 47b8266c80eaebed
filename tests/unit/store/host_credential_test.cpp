// Saved hosts, their secrets and trusted host keys on a real database.
#include <gtest/gtest.h>

#include <thread>

#include "store/credential_repo.h"
#include "store/database.h"
#include "store/host_repo.h"
#include "unit/store/store_fixture.h"

using testutil::Column;

// Each test gets a fresh database from StoreTest, so counts such as the COUNT(*) checks below
// start from zero.
class HostCredential : public testutil::StoreTest {
 protected:
  // No id is set here; AddHost writes the generated id back into the struct, which later calls
  // reuse through web.id.
  store::Host SshHost(const std::string& name) {
    store::Host h;
    h.name = name;
    h.type = store::kHostTypeSSH;
    h.address = "10.0.0.1";
    h.username = "root";
    h.tags = R"(["web","prod"])";
    return h;
  }
};

TEST_F(HostCredential, HostsAddGetListUpdate) {
  store::Host orphan = SshHost("orphan");
  orphan.group_id = "no-such-group";
  // A group_id that names no group is refused before any row is written, as the zero hosts count
  // below confirms.
  auto refused = store::AddHost(orphan);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Message(),
            "添加主机失败: 分组不存在或已删除 (group_id=\"no-such-group\")");
  EXPECT_EQ(Column("SELECT COUNT(*) FROM hosts")[0], "0");

  store::Host bad = SshHost("bad");
  bad.auth_type = "telepathy";
  auto check = store::AddHost(bad);
  ASSERT_FALSE(check.has_value());
  // Only the prefix of the message is fixed: rfind at position 0 is a starts-with check, because
  // the rest is SQLite's own CHECK constraint text.
  EXPECT_EQ(check.error().Message().rfind("添加主机失败: CHECK constraint failed", 0), 0u)
      << check.error().Message();

  ASSERT_TRUE((*store::Handle())->Run("INSERT INTO groups (id, name) VALUES ('g1', 'prod')"));
  store::Host web = SshHost("web");
  web.group_id = "g1";
  ASSERT_TRUE(store::AddHost(web).has_value());
  // AddHost fills in a 36-character id in the passed struct.
  EXPECT_EQ(web.id.size(), 36u);
  store::Host local = SshHost("local");
  local.type = store::kHostTypeLocal;
  ASSERT_TRUE(store::AddHost(local).has_value());

  auto got = store::GetHost(web.id);
  ASSERT_TRUE(got.has_value());
  // Comparing the JSON forms checks every serialized field at once, including those AddHost wrote
  // back into web.
  EXPECT_EQ(nlohmann::json(*got), nlohmann::json(web));
  EXPECT_FALSE(got->last_connected_at.has_value());
  // A host that never connected serializes lastConnectedAt as JSON null, not as a missing key or a
  // zero time.
  EXPECT_EQ(nlohmann::json(*got)["lastConnectedAt"], nullptr);

  auto list = store::ListHosts();
  ASSERT_TRUE(list.has_value());
  ASSERT_EQ(list->size(), 1u) << "local hosts are not listed";
  EXPECT_EQ(list->front().id, web.id);

  auto missing = store::GetHost("nope");
  ASSERT_FALSE(missing.has_value());
  // The not-found text from the underlying query is passed through after the prefix.
  EXPECT_EQ(missing.error().Message(), "获取主机失败: sql: no rows in result set");

  ASSERT_TRUE(store::TouchHostLastConnected(web.id).has_value());
  ASSERT_TRUE(store::AddConnHistory(web.id, "success", "", 0).has_value());
  EXPECT_EQ(Column("SELECT status FROM conn_history"), std::vector<std::string>{"success"});

  store::Host edit = web;
  edit.name = "web-2";
  edit.port = 2222;
  // The pause lets updated_at advance measurably, so the strict greater-than check below can hold.
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  ASSERT_TRUE(store::UpdateHost(edit).has_value());
  auto after = store::GetHost(web.id);
  EXPECT_EQ(after->name, "web-2");
  EXPECT_EQ(after->port, 2222);
  // UpdateHost keeps created_at and the last_connected_at set by TouchHostLastConnected, and still
  // moves updated_at forward.
  EXPECT_EQ(after->created_at, web.created_at);
  EXPECT_TRUE(after->last_connected_at.has_value());
  EXPECT_GT(after->updated_at, web.updated_at);
  // UpdateHost validates the group in the same way AddHost does.
  edit.group_id = "gone";
  EXPECT_EQ(store::UpdateHost(edit).error().Message(),
            "更新主机失败: 分组不存在或已删除 (group_id=\"gone\")");
}

TEST_F(HostCredential, CredentialsKeepWhatIsNotReplaced) {
  // For an unknown host, the save fails with the lookup error appended after the host id.
  auto unknown = store::SaveCredential("ghost", "pw", "", "");
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().Message(),
            "保存凭据失败: 主机不存在 (host_id=\"ghost\"): sql: no rows in result set");
  EXPECT_EQ(store::GetCredential("ghost").error().Message().rfind("获取凭据失败: ", 0), 0u);

  store::Host h = SshHost("h");
  ASSERT_TRUE(store::AddHost(h).has_value());
  // Saving all-empty secrets still creates a row, and its id equals the host id.
  ASSERT_TRUE(store::SaveCredential(h.id, "", "", "").has_value());
  auto empty = store::GetCredential(h.id);
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->id, h.id);
  EXPECT_EQ(empty->password + empty->private_key + empty->passphrase, "");

  ASSERT_TRUE(store::SaveCredential(h.id, "PW1", "KEY1", "PASS1").has_value());
  auto first = store::GetCredential(h.id);
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  // An empty field in a later save keeps the stored value, so only the private key is replaced and
  // PW1 and PASS1 remain.
  ASSERT_TRUE(store::SaveCredential(h.id, "", "KEY2", "").has_value());
  auto second = store::GetCredential(h.id);
  EXPECT_EQ(second->password, "PW1");
  EXPECT_EQ(second->private_key, "KEY2");
  EXPECT_EQ(second->passphrase, "PASS1");
  EXPECT_GT(second->updated_at, first->updated_at);
  // Repeated saves update one row per host instead of adding rows.
  EXPECT_EQ(Column("SELECT COUNT(*) FROM credentials")[0], "1");
}

TEST_F(HostCredential, KnownHostsKeepFirstSeen) {
  // An unknown host yields an empty fingerprint rather than an error.
  EXPECT_EQ(store::GetKnownHostFingerprint("h"), "");
  ASSERT_TRUE(store::SaveKnownHostFingerprint("h", "SHA256:first=").has_value());
  // Backdating first_seen_at makes it distinguishable from the time of the second save.
  ASSERT_TRUE((*store::Handle())->Run(
      "UPDATE known_hosts SET first_seen_at = '2020-01-01 00:00:00' WHERE host_id = 'h'"));
  // A second save replaces the fingerprint but must leave first_seen_at at the backdated value.
  ASSERT_TRUE(store::SaveKnownHostFingerprint("h", "SHA256:second=").has_value());
  EXPECT_EQ(store::GetKnownHostFingerprint("h"), "SHA256:second=");
  EXPECT_EQ(Column("SELECT first_seen_at FROM known_hosts"),
            std::vector<std::string>{"2020-01-01 00:00:00"});
}
