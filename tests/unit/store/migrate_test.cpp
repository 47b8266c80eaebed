// The schema migration against real files: a new file, a second start, and older files.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "store/database.h"
#include "store/migrate.h"
#include "store/settings_repo.h"
#include "unit/store/store_fixture.h"

using testutil::Column;
using testutil::RawExec;
using testutil::TempDir;

namespace {

// Each entry ends with a newline, so an empty list adds nothing and two snapshots compare line by
// line.
std::string Join(const std::vector<std::string>& v) {
  std::string out;
  for (const auto& s : v) out += s + "\n";
  return out;
}

// Everything a start could change: the schema text and every row of every table.
std::string Snapshot() {
  // The schema part lists each object's type, name and CREATE text. IFNULL covers objects whose
  // sql is NULL, such as automatic indexes.
  std::string out = Join(Column("SELECT type || ' ' || name || ' ' || IFNULL(sql, '') FROM "
                                "sqlite_master ORDER BY type, name"));
  // Every table's rows are appended through Rows, so any changed value or extra row makes the
  // snapshot differ.
  for (const auto& t : Column("SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name")) {
    out += Join(testutil::Rows(t));
  }
  return out;
}

mode_t Mode(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  // Masking with 0777 drops the file-type bits and keeps only the permission bits. If stat fails,
  // the zeroed struct yields 0.
  return st.st_mode & 0777;
}

bool HasFK(const std::string& table) {
  auto db = store::Handle();
  auto c = (*db)->Acquire();
  // A pooled connection is held for the duration of the check. Any table name other than "hosts"
  // checks the credentials foreign key instead.
  return table == "hosts" ? store::HasHostsGroupFK(**c) : store::HasCredentialsFK(**c);
}

}  // namespace

TEST(Migrate, NewFileGetsEverythingAndSecondStartChangesNothing) {
  TempDir dir;
  std::string path = dir.File("velmora.db");
  // Init on a path with no file creates the file and builds the full schema.
  ASSERT_TRUE(store::Init(path).has_value());

  EXPECT_EQ(Column("SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name"),
            (std::vector<std::string>{"ai_call_log", "ai_configs", "ai_conversations",
                                      "ai_messages", "command_history", "command_presets",
                                      "conn_history", "credentials", "forwards", "groups",
                                      "hosts", "known_hosts", "mcp_activity", "settings",
                                      "ssh_config_hosts", "update_state"}));
  EXPECT_EQ(Column("SELECT name FROM sqlite_master WHERE type = 'index' AND name LIKE 'idx_%' "
                   "ORDER BY name"),
            (std::vector<std::string>{"idx_ai_call_log_session", "idx_ai_conversations_host",
                                      "idx_ai_messages_conversation", "idx_command_history_session",
                                      "idx_conn_history_host", "idx_forwards_host",
                                      "idx_hosts_group", "idx_mcp_activity_created"}));
  // On a new file the seed writes ai_enabled as "1".
  EXPECT_EQ(*store::GetSetting("ai_enabled"), "1");
  // WAL mode is what produces the -wal and -shm files whose permissions are checked below.
  EXPECT_EQ(Column("PRAGMA journal_mode"), std::vector<std::string>{"wal"});

  // The 34 built-in presets, in list order with positions 0..33.
  const auto& builtins = store::BuiltinPresets();
  ASSERT_EQ(builtins.size(), 34u);
  // Ordering by sort_order and comparing ids position by position checks that each built-in sits
  // at its index in BuiltinPresets.
  auto ids = Column("SELECT id FROM command_presets WHERE builtin = 1 ORDER BY sort_order");
  ASSERT_EQ(ids.size(), 34u);
  for (size_t i = 0; i < ids.size(); ++i) EXPECT_EQ(ids[i], builtins[i].id);
  EXPECT_EQ(Column("SELECT MIN(sort_order) || '-' || MAX(sort_order) FROM command_presets"),
            std::vector<std::string>{"0-33"});
  EXPECT_EQ(Column("SELECT command FROM command_presets WHERE id = 'builtin-k8s-17'"),
            std::vector<std::string>{"kubectl port-forward <pod-name> <local-port>:<remote-port>"});

  // Holds a token in clear and encrypted secrets: the user's only.
  EXPECT_EQ(Mode(path), 0600u);
  EXPECT_EQ(Mode(path + "-wal"), 0600u);
  EXPECT_EQ(Mode(path + "-shm"), 0600u);

  // The second start on the same file must change neither the schema nor any row, including the
  // seeded presets and settings.
  std::string before = Snapshot();
  // Closing first makes the next Init a fresh start on the existing file.
  store::Close();
  ASSERT_TRUE(store::Init(path).has_value());
  EXPECT_EQ(Snapshot(), before);
  store::Close();
}

TEST(Migrate, SeedKeepsEditedBuiltinsAndRestoresMissingOnes) {
  TempDir dir;
  std::string path = dir.File("velmora.db");
  ASSERT_TRUE(store::Init(path).has_value());
  // The handle copy is released with reset before Close, so no reference stays alive across the
  // reopen.
  auto db = *store::Handle();
  // One built-in is edited and another deleted, so the next start shows that seeding keeps edits
  // and adds back only what is missing.
  ASSERT_TRUE(db->Run("UPDATE command_presets SET name = 'mine', sort_order = 99 "
                      "WHERE id = 'builtin-k8s-01'"));
  ASSERT_TRUE(db->Run("DELETE FROM command_presets WHERE id = 'builtin-docker-16'"));
  db.reset();
  store::Close();

  ASSERT_TRUE(store::Init(path).has_value());
  EXPECT_EQ(Column("SELECT name || ' ' || sort_order FROM command_presets "
                   "WHERE id = 'builtin-k8s-01'"),
            std::vector<std::string>{"mine 99"});
  // The deleted preset returns with its list position 33 and its built-in name.
  EXPECT_EQ(Column("SELECT name || ' ' || sort_order FROM command_presets "
                   "WHERE id = 'builtin-docker-16'"),
            std::vector<std::string>{"清理无用资源 33"});
  store::Close();
}

// An older file: hosts with a foreign key on group_id, credentials with one on host_id,
// ai_messages without meta, and leftover copies of hosts and groups.
TEST(Migrate, OlderFileIsRebuiltWithRowsIntact) {
  TempDir dir;
  std::string path = dir.File("velmora.db");
  // The old schema is written with raw SQL outside the store, so Init meets it without any
  // migration applied.
  RawExec(path, R"sql(
    CREATE TABLE groups (id TEXT PRIMARY KEY, name TEXT NOT NULL, parent_id TEXT DEFAULT '',
      sort_order INTEGER DEFAULT 0, created_at DATETIME DEFAULT CURRENT_TIMESTAMP);
    CREATE TABLE hosts (id TEXT PRIMARY KEY, name TEXT NOT NULL,
      type TEXT NOT NULL CHECK(type IN ('ssh','local')), address TEXT DEFAULT '',
      port INTEGER DEFAULT 22, username TEXT DEFAULT '', auth_type TEXT DEFAULT 'password',
      group_id TEXT REFERENCES groups(id) ON DELETE SET NULL, jump_host TEXT DEFAULT '',
      remark TEXT DEFAULT '', tags TEXT DEFAULT '[]', ai_policy TEXT DEFAULT 'allow_cloud',
      sort_order INTEGER DEFAULT 0, last_connected_at DATETIME,
      created_at DATETIME DEFAULT CURRENT_TIMESTAMP, updated_at DATETIME DEFAULT CURRENT_TIMESTAMP);
    CREATE INDEX idx_hosts_group ON hosts(group_id);
    CREATE TABLE credentials (id TEXT PRIMARY KEY,
      host_id TEXT UNIQUE NOT NULL REFERENCES hosts(id) ON DELETE CASCADE,
      password_enc TEXT DEFAULT '', private_key_enc TEXT DEFAULT '', passphrase_enc TEXT DEFAULT '',
      updated_at DATETIME DEFAULT CURRENT_TIMESTAMP);
    CREATE TABLE conn_history (id TEXT PRIMARY KEY, host_id TEXT NOT NULL REFERENCES hosts(id),
      status TEXT CHECK(status IN ('success','failed','disconnected')), duration INTEGER DEFAULT 0,
      error_msg TEXT DEFAULT '', created_at DATETIME DEFAULT CURRENT_TIMESTAMP);
    CREATE TABLE ai_conversations (id TEXT PRIMARY KEY, host_id TEXT DEFAULT '',
      title TEXT NOT NULL DEFAULT '', created_at DATETIME DEFAULT CURRENT_TIMESTAMP,
      updated_at DATETIME DEFAULT CURRENT_TIMESTAMP);
    CREATE TABLE ai_messages (id TEXT PRIMARY KEY,
      conversation_id TEXT NOT NULL REFERENCES ai_conversations(id), role TEXT NOT NULL,
      content TEXT NOT NULL DEFAULT '', created_at DATETIME DEFAULT CURRENT_TIMESTAMP);
    CREATE TABLE _hosts_old (id TEXT);
    CREATE TABLE _groups_old (id TEXT);
    INSERT INTO groups (id, name) VALUES ('g1', 'prod');
    INSERT INTO hosts VALUES ('h1', 'web', 'ssh', '10.0.0.1', 2222, 'root', 'private_key', 'g1',
      '', '备注', '["a","b"]', 'local_only', 20, '2024-01-02 03:04:05.5 +0800 CST',
      '2024-01-01 00:00:00', '2024-01-01 00:00:01');
    INSERT INTO hosts (id, name, type, group_id) VALUES ('h2', 'db', 'ssh', NULL);
    INSERT INTO credentials (id, host_id, password_enc, private_key_enc, passphrase_enc, updated_at)
      VALUES ('h1', 'h1', 'cGFzcw==', 'a2V5', '', '2024-02-02 02:02:02');
    INSERT INTO conn_history (id, host_id, status) VALUES ('c1', 'h1', 'success');
    INSERT INTO ai_conversations (id, title) VALUES ('conv', 't');
    INSERT INTO ai_messages (id, conversation_id, role, content) VALUES ('m1', 'conv', 'user', 'hi');
  )sql");
  // The rows after migration are read through the store. The rows before are read with raw sqlite3
  // below, because the store's handle exists only after Init.
  auto read_rows = [&] {
    return std::make_pair(testutil::Rows("hosts"), testutil::Rows("credentials"));
  };
  // Rows as they were, read before migrating.
  std::vector<std::string> hosts_before, creds_before;
  {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    auto grab = [&](const char* sql, std::vector<std::string>& out) {
      sqlite3_stmt* st = nullptr;
      ASSERT_EQ(sqlite3_prepare_v2(db, sql, -1, &st, nullptr), SQLITE_OK);
      while (sqlite3_step(st) == SQLITE_ROW) {
        // Each row becomes one string of quoted values joined by '|', the same form testutil::Rows
        // produces, so before and after compare as plain strings.
        out.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)));
      }
      sqlite3_finalize(st);
    };
    grab("SELECT quote(id) || '|' || quote(name) || '|' || quote(type) || '|' || quote(address) "
         "|| '|' || quote(port) || '|' || quote(username) || '|' || quote(auth_type) || '|' || "
         "quote(group_id) || '|' || quote(jump_host) || '|' || quote(remark) || '|' || quote(tags) "
         "|| '|' || quote(ai_policy) || '|' || quote(sort_order) || '|' || "
         "quote(last_connected_at) || '|' || quote(created_at) || '|' || quote(updated_at) "
         "FROM hosts ORDER BY rowid",
         hosts_before);
    grab("SELECT quote(id) || '|' || quote(host_id) || '|' || quote(password_enc) || '|' || "
         "quote(private_key_enc) || '|' || quote(passphrase_enc) || '|' || quote(updated_at) "
         "FROM credentials ORDER BY rowid",
         creds_before);
    sqlite3_close(db);
  }
  // h1 has every column set; h2 has only defaults and a NULL group_id.
  ASSERT_EQ(hosts_before.size(), 2u);

  auto s = store::Init(path);
  ASSERT_TRUE(s.has_value()) << s.error().Message();
  // Rows lists all columns in table order, so the after-rows also contain the added columns at the
  // end.
  auto [hosts_after, creds_after] = read_rows();
  // Every row as it was, with the columns added since: the identity file (empty) and agent
  // forwarding (off).
  for (auto& row : hosts_before) row += "|''|0";
  // '' and 0 are what quote() gives for empty text and zero, and appending them also requires the
  // new columns to come after all the old ones.
  EXPECT_EQ(hosts_after, hosts_before);
  EXPECT_EQ(creds_after, creds_before);
  // The rebuilt hosts and credentials tables no longer carry their foreign keys on group_id and
  // host_id.
  EXPECT_FALSE(HasFK("hosts"));
  EXPECT_FALSE(HasFK("credentials"));
  // The index on hosts.group_id still exists after the table was rebuilt.
  EXPECT_EQ(Column("SELECT name FROM sqlite_master WHERE name = 'idx_hosts_group'").size(), 1u);
  // The leftover copies are gone, and the credentials rebuild leaves no _credentials_old behind.
  EXPECT_TRUE(Column("SELECT name FROM sqlite_master WHERE name IN ('_hosts_old', "
                     "'_groups_old', '_credentials_old')")
                  .empty());
  // The CHECK constraints of the current schema are in force after the rebuild.
  auto db = *store::Handle();
  EXPECT_FALSE(
      db->Run("INSERT INTO hosts (id, name, type, auth_type) VALUES ('x', 'x', 'ssh', 'bad')"));
  // Old messages read meta as empty text.
  EXPECT_EQ(Column("SELECT '[' || meta || ']' FROM ai_messages"), std::vector<std::string>{"[]"});
  // Old hosts read the identity file as empty text.
  EXPECT_EQ(Column("SELECT '[' || identity_file || ']' FROM hosts ORDER BY rowid"),
            (std::vector<std::string>{"[]", "[]"}));
  // conn_history still refers to hosts (not to the dropped copy), so it still takes rows and
  // deleting a host in the right order works.
  EXPECT_EQ(
      Column("SELECT sql FROM sqlite_master WHERE name = 'conn_history'")[0].find("_hosts_old"),
      std::string::npos);
  // h2 is an existing host, so the insert must succeed.
  auto ins =
      db->Run("INSERT INTO conn_history (id, host_id, status) VALUES ('c2', 'h2', 'failed')");
  EXPECT_TRUE(ins.has_value()) << (ins ? "" : ins.error().Message());
  EXPECT_FALSE(
      db->Run("INSERT INTO conn_history (id, host_id, status) VALUES ('c3', 'nope', 'failed')"))
      << "foreign keys are enforced again";
  // The handle copy is dropped before Close, as in the seed test.
  db.reset();
  store::Close();
}

TEST(Migrate, FailingStatementQuotesAtMost60Bytes) {
  TempDir dir;
  std::string path = dir.File("velmora.db");
  // An older mcp_activity without created_at: its index cannot be made.
  RawExec(path, "CREATE TABLE mcp_activity (id TEXT PRIMARY KEY, tool TEXT NOT NULL);"
                "INSERT INTO mcp_activity VALUES ('a', 'list_hosts');");
  // Init stops at the index statement, because the table already exists without created_at.
  auto s = store::Init(path);
  ASSERT_FALSE(s.has_value());
  const std::string sql = "CREATE INDEX IF NOT EXISTS idx_mcp_activity_created ON mcp_activity(created_at)";
  // The SQLite error text comes first, then at most the first 60 bytes of the failing statement,
  // which is longer than that here and so is cut.
  EXPECT_EQ(s.error().Message(),
            "迁移失败: no such column: created_at (SQL: " + sql.substr(0, 60) + ")");
  // The file opened: later operations run against the schema as far as it got.
  EXPECT_TRUE(store::SetSetting("terminal_font_size", "16").has_value());
  EXPECT_EQ(*store::GetSetting("terminal_font_size"), "16");
  // The existing row survives the failed migration.
  EXPECT_EQ(Column("SELECT tool FROM mcp_activity"), std::vector<std::string>{"list_hosts"});
  store::Close();
}
