#include "store/migrate.h"

#include <functional>

#include <fmt/format.h>

namespace store {

namespace {

// Column lists shared by the schema and the rebuilds of the two tables below.
constexpr const char* kHostsColumns =
    "(id TEXT PRIMARY KEY, "
    "name TEXT NOT NULL, "
    "type TEXT NOT NULL CHECK(type IN ('ssh','local')), "
    "address TEXT DEFAULT '', "
    "port INTEGER DEFAULT 22, "
    "username TEXT DEFAULT '', "
    "auth_type TEXT DEFAULT 'password' CHECK(auth_type IN ('password','private_key','agent')), "
    "group_id TEXT DEFAULT '', "
    "jump_host TEXT DEFAULT '', "
    "remark TEXT DEFAULT '', "
    "tags TEXT DEFAULT '[]', "
    "ai_policy TEXT DEFAULT 'allow_cloud' "
    "CHECK(ai_policy IN ('allow_cloud','local_only','disabled')), "
    "sort_order INTEGER DEFAULT 0, "
    "last_connected_at DATETIME, "
    "created_at DATETIME DEFAULT CURRENT_TIMESTAMP, "
    "updated_at DATETIME DEFAULT CURRENT_TIMESTAMP, "
    "identity_file TEXT NOT NULL DEFAULT '')";

// Older databases gain the later columns (below) before any rebuild copies these.
constexpr const char* kHostsColumnNames =
    "id, name, type, address, port, username, auth_type, group_id, jump_host, remark, tags, "
    "ai_policy, sort_order, last_connected_at, created_at, updated_at, identity_file";

// host_id is UNIQUE but references no table, so a credentials table built from this list leaves
// HasCredentialsFK false.
constexpr const char* kCredentialsColumns =
    "(id TEXT PRIMARY KEY, "
    "host_id TEXT UNIQUE NOT NULL, "
    "password_enc TEXT DEFAULT '', "
    "private_key_enc TEXT DEFAULT '', "
    "passphrase_enc TEXT DEFAULT '', "
    "updated_at DATETIME DEFAULT CURRENT_TIMESTAMP)";

// The same six columns as kCredentialsColumns, in the same order, for the copy in the rebuild.
constexpr const char* kCredentialsColumnNames =
    "id, host_id, password_enc, private_key_enc, passphrase_enc, updated_at";

// Every statement uses IF NOT EXISTS, so on an existing database these only fill in what is
// missing. They never alter an existing table, which is why later columns are added separately in
// Migrate.
std::vector<std::string> SchemaStatements() {
  return {
      "CREATE TABLE IF NOT EXISTS groups ("
      "id TEXT PRIMARY KEY, name TEXT NOT NULL, parent_id TEXT DEFAULT '', "
      "sort_order INTEGER DEFAULT 0, created_at DATETIME DEFAULT CURRENT_TIMESTAMP)",

      std::string("CREATE TABLE IF NOT EXISTS hosts ") + kHostsColumns,

      std::string("CREATE TABLE IF NOT EXISTS credentials ") + kCredentialsColumns,

      // The alias of each host imported from ~/.ssh/config; marked deleted with its host.
      "CREATE TABLE IF NOT EXISTS ssh_config_hosts ("
      "alias TEXT PRIMARY KEY, host_id TEXT NOT NULL DEFAULT '', "
      "deleted INTEGER NOT NULL DEFAULT 0)",

      "CREATE TABLE IF NOT EXISTS conn_history ("
      "id TEXT PRIMARY KEY, host_id TEXT NOT NULL REFERENCES hosts(id), "
      "status TEXT CHECK(status IN ('success','failed','disconnected')), "
      "duration INTEGER DEFAULT 0, error_msg TEXT DEFAULT '', "
      "created_at DATETIME DEFAULT CURRENT_TIMESTAMP)",

      "CREATE TABLE IF NOT EXISTS command_history ("
      "id TEXT PRIMARY KEY, session_id TEXT, host_id TEXT, command TEXT NOT NULL, "
      "output TEXT DEFAULT '', duration INTEGER DEFAULT 0, success INTEGER DEFAULT 1, "
      "created_at DATETIME DEFAULT CURRENT_TIMESTAMP)",

      "CREATE TABLE IF NOT EXISTS ai_configs ("
      "id TEXT PRIMARY KEY, provider TEXT NOT NULL DEFAULT 'ollama', base_url TEXT NOT NULL, "
      "api_key_enc TEXT DEFAULT '', model TEXT NOT NULL, temperature REAL DEFAULT 0.7, "
      "max_tokens INTEGER DEFAULT 4096, is_default INTEGER DEFAULT 0, "
      "sanitize_enabled INTEGER DEFAULT 1, updated_at DATETIME DEFAULT CURRENT_TIMESTAMP)",

      "CREATE TABLE IF NOT EXISTS ai_call_log ("
      "id TEXT PRIMARY KEY, session_id TEXT, host_id TEXT, kind TEXT NOT NULL, "
      "prompt_digest TEXT, result_command TEXT, risk_level TEXT, executed INTEGER DEFAULT 0, "
      "model TEXT, created_at DATETIME DEFAULT CURRENT_TIMESTAMP)",

      "CREATE TABLE IF NOT EXISTS ai_conversations ("
      "id TEXT PRIMARY KEY, host_id TEXT DEFAULT '', title TEXT NOT NULL DEFAULT '', "
      "created_at DATETIME DEFAULT CURRENT_TIMESTAMP, "
      "updated_at DATETIME DEFAULT CURRENT_TIMESTAMP)",

      "CREATE TABLE IF NOT EXISTS ai_messages ("
      "id TEXT PRIMARY KEY, "
      "conversation_id TEXT NOT NULL REFERENCES ai_conversations(id), "
      "role TEXT NOT NULL, content TEXT NOT NULL DEFAULT '', meta TEXT NOT NULL DEFAULT '', "
      "created_at DATETIME DEFAULT CURRENT_TIMESTAMP)",

      "CREATE TABLE IF NOT EXISTS known_hosts ("
      "host_id TEXT PRIMARY KEY, fingerprint TEXT NOT NULL, "
      "first_seen_at DATETIME DEFAULT CURRENT_TIMESTAMP)",

      "CREATE TABLE IF NOT EXISTS settings (key TEXT PRIMARY KEY, value TEXT NOT NULL)",

      "CREATE TABLE IF NOT EXISTS command_presets ("
      "id TEXT PRIMARY KEY, name TEXT NOT NULL, command TEXT NOT NULL, "
      "category TEXT DEFAULT '', builtin INTEGER DEFAULT 0, sort_order INTEGER DEFAULT 0, "
      "created_at DATETIME DEFAULT CURRENT_TIMESTAMP)",

      "CREATE TABLE IF NOT EXISTS update_state ("
      "id TEXT PRIMARY KEY DEFAULT 'singleton', last_check INTEGER DEFAULT 0, "
      "latest_version TEXT DEFAULT '', latest_tag TEXT DEFAULT '', "
      "release_notes TEXT DEFAULT '', asset_url TEXT DEFAULT '', asset_size INTEGER DEFAULT 0, "
      "asset_sha256 TEXT DEFAULT '', status TEXT DEFAULT 'idle', progress INTEGER DEFAULT 0, "
      "error_message TEXT DEFAULT '')",

      "CREATE TABLE IF NOT EXISTS mcp_activity ("
      "id TEXT PRIMARY KEY, tool TEXT NOT NULL, session_id TEXT DEFAULT '', "
      "host_name TEXT DEFAULT '', command TEXT DEFAULT '', risk_level TEXT DEFAULT '', "
      "status TEXT DEFAULT '', output TEXT DEFAULT '', duration_ms INTEGER DEFAULT 0, "
      "created_at DATETIME DEFAULT CURRENT_TIMESTAMP)",

      "CREATE TABLE IF NOT EXISTS forwards ("
      "id TEXT PRIMARY KEY, host_id TEXT NOT NULL, "
      "kind TEXT NOT NULL CHECK(kind IN ('local','remote','dynamic')), "
      "bind_address TEXT NOT NULL DEFAULT '127.0.0.1', "
      "bind_port INTEGER NOT NULL CHECK(bind_port BETWEEN 0 AND 65535), "
      "target_host TEXT NOT NULL DEFAULT '', "
      "target_port INTEGER NOT NULL DEFAULT 0 CHECK(target_port BETWEEN 0 AND 65535), "
      "auto_start INTEGER NOT NULL DEFAULT 0, allow_non_loopback INTEGER NOT NULL DEFAULT 0, "
      "name TEXT NOT NULL DEFAULT '', created_at DATETIME DEFAULT CURRENT_TIMESTAMP)",

      "CREATE INDEX IF NOT EXISTS idx_hosts_group ON hosts(group_id)",
      "CREATE INDEX IF NOT EXISTS idx_forwards_host ON forwards(host_id)",
      "CREATE INDEX IF NOT EXISTS idx_mcp_activity_created ON mcp_activity(created_at)",
      "CREATE INDEX IF NOT EXISTS idx_conn_history_host ON conn_history(host_id)",
      "CREATE INDEX IF NOT EXISTS idx_command_history_session ON command_history(session_id)",
      "CREATE INDEX IF NOT EXISTS idx_ai_call_log_session ON ai_call_log(session_id)",
      "CREATE INDEX IF NOT EXISTS idx_ai_conversations_host ON ai_conversations(host_id)",
      "CREATE INDEX IF NOT EXISTS idx_ai_messages_conversation ON ai_messages(conversation_id)",
  };
}

// Rebuilds one table inside a transaction with foreign-key enforcement off for the
// connection, switched back on after the commit or rollback whatever the outcome.
//
// The rename runs with legacy_alter_table on: otherwise SQLite would rewrite references in
// other tables (conn_history -> hosts) to the renamed copy, which is then dropped, leaving
// those tables pointing at a table that no longer exists.
core::Status Rebuild(Conn& c, const std::function<core::Status(Conn&)>& steps) {
  if (auto s = c.Exec("PRAGMA foreign_keys=OFF"); !s) return core::FailWrap("关 FK 失败", s.error());
  (void)c.Exec("PRAGMA legacy_alter_table=ON");
  core::Status result = [&]() -> core::Status {
    // BEGIN IMMEDIATE takes the write lock up front, so no other writer can come in between the
    // rename and the copy.
    if (auto s = c.Exec("BEGIN IMMEDIATE"); !s) return s;
    if (auto s = steps(c); !s) {
      (void)c.Exec("ROLLBACK");
      return s;
    }
    // A failed COMMIT is followed by ROLLBACK so the connection is not left inside an open
    // transaction.
    if (auto s = c.Exec("COMMIT"); !s) {
      (void)c.Exec("ROLLBACK");
      return s;
    }
    return core::Ok();
  }();
  (void)c.Exec("PRAGMA legacy_alter_table=OFF");
  (void)c.Exec("PRAGMA foreign_keys=ON");
  return result;
}

core::Status Step(Conn& c, const std::string& sql, const char* what) {
  if (auto s = c.Exec(sql); !s) return core::FailWrap(what, s.error());
  return core::Ok();
}

// Replaces hosts with a table built from kHostsColumns, which has no foreign key on group_id. The
// steps are: rename, create, copy the named columns, drop the old table, and recreate the index.
core::Status DropHostsForeignKey(Conn& c) {
  return Rebuild(c, [](Conn& c) -> core::Status {
    // A copy left by an earlier interrupted rebuild would block the rename at every start
    // (the general cleanup of leftovers only runs after this step).
    (void)c.Exec("DROP TABLE IF EXISTS _hosts_old");
    if (auto s = Step(c, "ALTER TABLE hosts RENAME TO _hosts_old", "rename hosts"); !s) return s;
    if (auto s = Step(c, std::string("CREATE TABLE hosts ") + kHostsColumns, "建新 hosts"); !s) {
      return s;
    }
    // {0} appears twice, so the inserted and selected column lists match name for name; a column
    // of the old table outside kHostsColumnNames is not copied.
    auto copy = fmt::format("INSERT INTO hosts ({0}) SELECT {0} FROM _hosts_old", kHostsColumnNames);
    if (auto s = Step(c, copy, "数据回填"); !s) return s;
    if (auto s = Step(c, "DROP TABLE _hosts_old", "删旧表"); !s) return s;
    // The renamed table kept idx_hosts_group and dropping it removed the index, so it is created
    // again here without IF NOT EXISTS.
    if (auto s = Step(c, "CREATE INDEX idx_hosts_group ON hosts(group_id)", "重建索引"); !s) {
      return s;
    }
    if (auto s = c.Exec("PRAGMA integrity_check"); !s) return core::FailWrap("integrity_check", s.error());
    return core::Ok();
  });
}

// The same steps as DropHostsForeignKey, applied to credentials; there is no index to recreate.
core::Status DropCredentialsForeignKey(Conn& c) {
  return Rebuild(c, [](Conn& c) -> core::Status {
    (void)c.Exec("DROP TABLE IF EXISTS _credentials_old");
    if (auto s = Step(c, "ALTER TABLE credentials RENAME TO _credentials_old", "rename credentials");
        !s) {
      return s;
    }
    if (auto s = Step(c, std::string("CREATE TABLE credentials ") + kCredentialsColumns,
                      "建新 credentials");
        !s) {
      return s;
    }
    auto copy = fmt::format("INSERT INTO credentials ({0}) SELECT {0} FROM _credentials_old",
                            kCredentialsColumnNames);
    if (auto s = Step(c, copy, "数据回填 credentials"); !s) return s;
    if (auto s = Step(c, "DROP TABLE _credentials_old", "删旧 credentials"); !s) return s;
    if (auto s = c.Exec("PRAGMA integrity_check"); !s) return core::FailWrap("integrity_check", s.error());
    return core::Ok();
  });
}

bool ForeignKeyOn(Conn& c, const std::string& table, const char* column) {
  bool found = false;
  auto s = c.Query("PRAGMA foreign_key_list(" + table + ")", {}, [&](const Row& r) {
    // Columns: id, seq, table, from, to, on_update, on_delete, match.
    if (column == nullptr || r.Text(3) == column) found = true;
    return core::Ok();
  });
  // A failed query reads as no foreign key, and the rebuild is then skipped.
  return s && found;
}

// Each preset's position in the list becomes its sort_order. OR IGNORE leaves an existing row with
// that id as it is, so seeding on every start adds only new presets.
core::Status SeedCommandPresets(Conn& c) {
  const auto& presets = BuiltinPresets();
  for (size_t i = 0; i < presets.size(); ++i) {
    const auto& p = presets[i];
    auto r = c.Run(
        "INSERT OR IGNORE INTO command_presets (id, name, command, category, builtin, sort_order) "
        "VALUES (?, ?, ?, ?, 1, ?)",
        {std::string(p.id), std::string(p.name), std::string(p.command), std::string(p.category),
         static_cast<int64_t>(i)});
    if (!r) return std::unexpected(r.error());
  }
  return core::Ok();
}

}  // namespace

// Column 1 of table_info holds the column name. A failed query counts as absent, which makes
// Migrate attempt the ALTER TABLE.
bool HasColumn(Conn& c, const std::string& table, const std::string& column) {
  bool found = false;
  auto s = c.Query("PRAGMA table_info(" + table + ")", {}, [&](const Row& r) {
    if (r.Text(1) == column) found = true;
    return core::Ok();
  });
  return s && found;
}

// Hosts need a rebuild only for a foreign key on group_id, while credentials need one for a
// foreign key on any column.
bool HasHostsGroupFK(Conn& c) { return ForeignKeyOn(c, "hosts", "group_id"); }
bool HasCredentialsFK(Conn& c) { return ForeignKeyOn(c, "credentials", nullptr); }

core::Status Migrate(Database& db) {
  auto pc = db.Acquire();
  if (!pc) return std::unexpected(pc.error());
  Conn& c = **pc;

  for (const auto& sql : SchemaStatements()) {
    if (auto s = c.Exec(sql); !s) {
      // Quote at most 60 bytes of the statement (they are ASCII).
      return core::Fail(
          fmt::format("迁移失败: {} (SQL: {})", s.error().Message(), sql.substr(0, 60)));
    }
  }
  // Each ADD COLUMN is guarded by HasColumn because SQLite has no ADD COLUMN IF NOT EXISTS;
  // running it twice would fail on the duplicate column.
  if (!HasColumn(c, "ai_messages", "meta")) {
    if (auto s = c.Exec("ALTER TABLE ai_messages ADD COLUMN meta TEXT NOT NULL DEFAULT ''"); !s) {
      return core::FailWrap("迁移失败 (ai_messages.meta)", s.error());
    }
  }
  if (!HasColumn(c, "update_state", "asset_kind")) {
    if (auto s = c.Exec("ALTER TABLE update_state ADD COLUMN asset_kind TEXT DEFAULT ''"); !s) {
      return core::FailWrap("迁移失败 (update_state.asset_kind)", s.error());
    }
  }
  // Must run before the hosts rebuild: the copy's SELECT names identity_file and would fail on an
  // old table without it.
  if (!HasColumn(c, "hosts", "identity_file")) {
    if (auto s = c.Exec("ALTER TABLE hosts ADD COLUMN identity_file TEXT NOT NULL DEFAULT ''");
        !s) {
      return core::FailWrap("迁移失败 (hosts.identity_file)", s.error());
    }
  }
  // A fresh database gets hosts from kHostsColumns, which has no such key, so this rebuild only
  // runs on older databases.
  if (HasHostsGroupFK(c)) {
    if (auto s = DropHostsForeignKey(c); !s) {
      return core::FailWrap("迁移失败 (drop hosts FK)", s.error());
    }
  }
  if (HasCredentialsFK(c)) {
    if (auto s = DropCredentialsForeignKey(c); !s) {
      return core::FailWrap("迁移失败 (drop credentials FK)", s.error());
    }
  }
  // After the rebuilds above, which copy only the columns they name.
  if (!HasColumn(c, "hosts", "forward_agent")) {
    if (auto s = c.Exec("ALTER TABLE hosts ADD COLUMN forward_agent INTEGER NOT NULL DEFAULT 0");
        !s) {
      return core::FailWrap("迁移失败 (hosts.forward_agent)", s.error());
    }
  }
  (void)c.Exec("DROP TABLE IF EXISTS _hosts_old");
  (void)c.Exec("DROP TABLE IF EXISTS _groups_old");
  (void)c.Exec("INSERT OR IGNORE INTO settings (key, value) VALUES ('ai_enabled', '1')");
  // No transaction wraps Migrate, so a failure here leaves the schema changes above in place.
  if (auto s = SeedCommandPresets(c); !s) {
    return core::FailWrap("初始化内置命令失败", s.error());
  }
  return core::Ok();
}

// Built once, on the first call, as a function-local static. Entry order sets each preset's
// sort_order, and the ids are what OR IGNORE matches on.
const std::vector<BuiltinPreset>& BuiltinPresets() {
  static const std::vector<BuiltinPreset> kPresets = {
      {"builtin-k8s-01", "查看所有 Pod", "kubectl get pods", "k8s"},
      {"builtin-k8s-02", "查看所有命名空间的 Pod", "kubectl get pods --all-namespaces", "k8s"},
      {"builtin-k8s-03", "查看 Pod 详情", "kubectl describe pod <pod-name>", "k8s"},
      {"builtin-k8s-04", "查看 Pod 日志", "kubectl logs <pod-name>", "k8s"},
      {"builtin-k8s-05", "实时查看 Pod 日志", "kubectl logs -f <pod-name>", "k8s"},
      {"builtin-k8s-06", "查看服务", "kubectl get svc", "k8s"},
      {"builtin-k8s-07", "查看节点", "kubectl get nodes", "k8s"},
      {"builtin-k8s-08", "查看部署", "kubectl get deployments", "k8s"},
      {"builtin-k8s-09", "进入容器", "kubectl exec -it <pod-name> -- /bin/bash", "k8s"},
      {"builtin-k8s-10", "查看命名空间", "kubectl get namespaces", "k8s"},
      {"builtin-k8s-11", "删除 Pod", "kubectl delete pod <pod-name>", "k8s"},
      {"builtin-k8s-12", "应用配置", "kubectl apply -f <file.yaml>", "k8s"},
      {"builtin-k8s-13", "查看集群信息", "kubectl cluster-info", "k8s"},
      {"builtin-k8s-14", "查看事件", "kubectl get events", "k8s"},
      {"builtin-k8s-15", "查看上下文", "kubectl config get-contexts", "k8s"},
      {"builtin-k8s-16", "切换上下文", "kubectl config use-context <context-name>", "k8s"},
      {"builtin-k8s-17", "端口转发", "kubectl port-forward <pod-name> <local-port>:<remote-port>",
       "k8s"},
      {"builtin-k8s-18", "滚动重启部署", "kubectl rollout restart deployment/<deployment-name>",
       "k8s"},
      {"builtin-docker-01", "查看运行中的容器", "docker ps", "docker"},
      {"builtin-docker-02", "查看所有容器", "docker ps -a", "docker"},
      {"builtin-docker-03", "查看镜像", "docker images", "docker"},
      {"builtin-docker-04", "拉取镜像", "docker pull <image>", "docker"},
      {"builtin-docker-05", "运行容器", "docker run -d --name <name> <image>", "docker"},
      {"builtin-docker-06", "进入容器", "docker exec -it <container> /bin/bash", "docker"},
      {"builtin-docker-07", "查看容器日志", "docker logs <container>", "docker"},
      {"builtin-docker-08", "实时查看日志", "docker logs -f <container>", "docker"},
      {"builtin-docker-09", "停止容器", "docker stop <container>", "docker"},
      {"builtin-docker-10", "启动容器", "docker start <container>", "docker"},
      {"builtin-docker-11", "删除容器", "docker rm <container>", "docker"},
      {"builtin-docker-12", "删除镜像", "docker rmi <image>", "docker"},
      {"builtin-docker-13", "查看容器详情", "docker inspect <container>", "docker"},
      {"builtin-docker-14", "查看资源占用", "docker stats", "docker"},
      {"builtin-docker-15", "构建镜像", "docker build -t <name:tag> .", "docker"},
      {"builtin-docker-16", "清理无用资源", "docker system prune -a", "docker"},
  };
  return kPresets;
}

}  // namespace store
