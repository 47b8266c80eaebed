/*
 * Reads and writes saved hosts and their connection history in the store's database, and places
 * hosts within the group tree. Each operation takes a handle from Handle(), binds values as
 * statement parameters, and maps rows to Host through HostFrom, whose column positions follow
 * kColumns. Updates, deletes and moves run inside a transaction from Begin() and call Commit only
 * after every step has succeeded. Sort positions are handled by the tree helpers against the hosts
 * table with group_id as the parent column. Most operations wrap their errors with a message
 * naming the operation, and DeleteHost also logs each failed step.
 */
#include "store/host_repo.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/logger.h"
#include "core/uuid.h"
#include "store/database.h"
#include "store/errors.h"
#include "store/group_repo.h"
#include "store/tree_moves.h"

namespace store {

namespace {

// HostFrom reads by index, so this order must match it: identity_file and forward_agent are at 16
// and 17, at the end. A column inserted in the middle would shift every later index.
constexpr const char* kColumns =
    "id, name, type, address, port, username, auth_type, group_id, jump_host, remark, tags, "
    "ai_policy, sort_order, last_connected_at, created_at, updated_at, identity_file, "
    "forward_agent";

// A text in double quotes with escapes.
std::string Quote(const std::string& s) {
  // Dumping a JSON string yields its quoted, escaped form. error_handler_t::replace substitutes
  // invalid UTF-8 bytes instead of throwing, so a malformed id still produces a message.
  return nlohmann::json(s).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Empty or unparseable stored text becomes the zero time rather than an error, so one odd row does
// not fail a whole listing.
core::SysTime TimeOf(const Row& r, int col) {
  auto t = core::ParseStoredTime(r.Text(col));
  return t ? *t : core::SysTime{};
}

Host HostFrom(const Row& r) {
  Host h;
  h.id = r.Text(0);
  h.name = r.Text(1);
  h.type = r.Text(2);
  h.address = r.Text(3);
  h.port = r.Int(4);
  h.username = r.Text(5);
  h.auth_type = r.Text(6);
  h.group_id = r.Text(7);
  h.jump_host = r.Text(8);
  h.remark = r.Text(9);
  h.tags = r.Text(10);
  h.ai_policy = r.Text(11);
  h.sort_order = r.Int(12);
  // A NULL column leaves the field empty, and a non-NULL value that fails to parse also leaves it
  // empty.
  if (!r.IsNull(13)) h.last_connected_at = core::ParseStoredTime(r.Text(13));
  h.created_at = TimeOf(r, 14);
  h.updated_at = TimeOf(r, 15);
  h.identity_file = r.Text(16);
  // The column is an integer; any nonzero value reads as true.
  h.forward_agent = r.Int(17) != 0;
  return h;
}

// The group test shared by add and update; prefix names the operation.
template <class Db>
core::Status CheckGroup(Db& db, const std::string& group_id, const char* prefix) {
  // An empty group_id means the top level and needs no row in groups.
  if (group_id.empty()) return core::Ok();
  auto found = db.Exists("SELECT 1 FROM groups WHERE id = ?", {group_id});
  // Both a failed lookup (!found) and an absent row (*found is false) take this branch and produce
  // the same message.
  if (!found || !*found) {
    return core::Fail(fmt::format("{}: 分组不存在或已删除 (group_id={})", prefix, Quote(group_id)));
  }
  return core::Ok();
}

// Names the table and its parent column for the tree helpers used by UpdateHost.
const tree::Table kHostsTable{"hosts", "group_id"};

}  // namespace

// The id and both timestamps are set on the caller's Host before the group check, so they are
// written back even when the insert is then refused. last_connected_at is not inserted and stays
// NULL until TouchHostLastConnected runs.
core::Status AddHost(Host& host) {
  auto db = Handle();
  if (!db) return core::FailWrap("添加主机失败", db.error());
  if (host.id.empty()) host.id = core::NewUuid();
  host.created_at = host.updated_at = core::Now();
  if (auto s = CheckGroup(**db, host.group_id, "添加主机失败"); !s) return s;
  // created_at and updated_at are bound from one formatted value, so a new host's two times are
  // equal.
  std::string now = core::FormatStoredTime(host.created_at);
  // sort_order is inserted as the caller set it; no end-of-group position is computed here.
  auto r = (*db)->Run(
      "INSERT INTO hosts (id, name, type, address, port, username, auth_type, group_id, "
      "jump_host, remark, tags, ai_policy, sort_order, created_at, updated_at, identity_file, "
      "forward_agent) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
      {host.id, host.name, host.type, host.address, host.port, host.username, host.auth_type,
       host.group_id, host.jump_host, host.remark, host.tags, host.ai_policy, host.sort_order, now,
       now, host.identity_file, int64_t{host.forward_agent ? 1 : 0}});
  if (!r) return core::FailWrap("添加主机失败", r.error());
  return core::Ok();
}

core::Result<Host> GetHost(const std::string& id) {
  auto db = Handle();
  if (!db) return core::FailWrap("获取主机失败", db.error());
  std::optional<Host> found;
  auto s = (*db)->Query(fmt::format("SELECT {} FROM hosts WHERE id = ?", kColumns), {id},
                        [&](const Row& r) {
                          // id is the primary key, so at most one row can arrive; only the first
                          // would be kept in any case.
                          if (!found) found = HostFrom(r);
                          return core::Ok();
                        });
  if (!s) return core::FailWrap("获取主机失败", s.error());
  // A missing row is reported as ErrNoRows under the same prefix as the other failures.
  if (!found) return core::FailWrap("获取主机失败", ErrNoRows());
  return *found;
}

// Unlike GetHost, errors come back unwrapped and a missing host is an empty value, not an error.
core::Result<std::optional<std::string>> GetHostAIPolicy(const std::string& id) {
  auto db = Handle();
  if (!db) return std::unexpected(db.error());
  std::optional<std::string> policy;
  auto s = (*db)->Query("SELECT ai_policy FROM hosts WHERE id = ?", {id}, [&](const Row& r) {
    policy = r.Text(0);
    return core::Ok();
  });
  if (!s) return std::unexpected(s.error());
  return policy;
}

core::Result<std::vector<Host>> ListHosts() {
  auto db = Handle();
  if (!db) return core::FailWrap("获取主机列表失败", db.error());
  std::vector<Host> out;
  // Hosts of type local are left out. Ordering by group_id first keeps each group's hosts
  // together, and name breaks ties between equal sort_order values.
  auto s = (*db)->Query(fmt::format("SELECT {} FROM hosts WHERE type != 'local' "
                                    "ORDER BY group_id, sort_order, name",
                                    kColumns),
                        {}, [&](const Row& r) {
                          out.push_back(HostFrom(r));
                          return core::Ok();
                        });
  if (!s) return core::FailWrap("获取主机列表失败", s.error());
  return out;
}

// updated_at is stamped on the caller's Host before the transaction starts, so it changes there
// even if the update later fails or finds no row.
core::Status UpdateHost(Host& host) {
  auto db = Handle();
  if (!db) return core::FailWrap("更新主机失败", db.error());
  host.updated_at = core::Now();
  auto tx = (*db)->Begin();
  if (!tx) return core::FailWrap("更新主机失败", tx.error());
  Conn& c = **tx;
  // The group check runs on the transaction's connection, so it sees the same state the update
  // writes into.
  if (auto s = CheckGroup(c, host.group_id, "更新主机失败"); !s) return s;

  // The host keeps its place among its siblings: only a move changes sort_order. A host
  // edited into another group goes to the end of that group.
  auto old = tree::ReadPlace(c, kHostsTable, host.id);
  if (!old) {
    // Nothing has been written at this point, so returning without Commit loses no change.
    if (core::Is(old.error(), ErrNoRows())) return core::Ok();  // no such row: nothing to update
    return core::FailWrap("更新主机失败", old.error());
  }
  if (old->parent == host.group_id) {
    // Overwrites whatever sort_order the caller sent, so an edit that keeps the group never
    // reorders the host.
    host.sort_order = old->sort;
  } else {
    auto max = tree::MaxSort(c, kHostsTable, host.group_id);
    // When MaxSort yields no value (an empty group, or a failed read) the host gets 0. Example: if
    // the largest sort_order in the new group is 5, the host gets 5 + kSortStep.
    host.sort_order = max ? *max + kSortStep : 0;
    // Closes the gap the host leaves at old->sort in its old group. It runs in the same
    // transaction, so a failure after it means nothing here is committed.
    if (auto s = tree::CloseHole(c, kHostsTable, old->parent, old->sort, host.id); !s) {
      return core::FailWrap("更新主机失败", s.error());
    }
  }
  // forward_agent is bound as 0 or 1 to match the integer column. The WHERE on id is the only
  // thing tying this row to the place read above.
  auto r = c.Run(
      "UPDATE hosts SET name = ?, type = ?, address = ?, port = ?, username = ?, auth_type = ?, "
      "group_id = ?, jump_host = ?, remark = ?, tags = ?, ai_policy = ?, sort_order = ?, "
      "updated_at = ?, identity_file = ?, forward_agent = ? WHERE id = ?",
      {host.name, host.type, host.address, host.port, host.username, host.auth_type, host.group_id,
       host.jump_host, host.remark, host.tags, host.ai_policy, host.sort_order,
       core::FormatStoredTime(host.updated_at), host.identity_file,
       int64_t{host.forward_agent ? 1 : 0}, host.id});
  if (!r) return core::FailWrap("更新主机失败", r.error());
  if (auto s = tx->Commit(); !s) return core::FailWrap("更新主机失败", s.error());
  return core::Ok();
}

// The id is not checked: an unknown id updates no row and still returns Ok.
core::Status TouchHostLastConnected(const std::string& id) {
  auto db = Handle();
  if (!db) return std::unexpected(db.error());
  auto r = (*db)->Run("UPDATE hosts SET last_connected_at = ? WHERE id = ?",
                      {core::FormatStoredTime(core::Now()), id});
  if (!r) return std::unexpected(r.error());
  return core::Ok();
}

// Each call generates a new UUID for the row. status must be one of the values the conn_history
// CHECK constraint allows, or the insert fails.
core::Status AddConnHistory(const std::string& host_id, const std::string& status,
                            const std::string& error_text, int64_t duration) {
  auto db = Handle();
  if (!db) return std::unexpected(db.error());
  auto r = (*db)->Run(
      "INSERT INTO conn_history (id, host_id, status, duration, error_msg) VALUES (?, ?, ?, ?, ?)",
      {core::NewUuid(), host_id, status, duration, error_text});
  if (!r) return std::unexpected(r.error());
  return core::Ok();
}

}  // namespace store

namespace store {

namespace {

const tree::Table kHosts{"hosts", "group_id"};

// Logs a failed step of DeleteHost and hands the error back unchanged.
core::Error DeleteHostFailed(const char* what, const std::string& id, const core::Error& err) {
  core::NewLogger().Error(what, {{"id", id}, {"err", err.Message()}});
  return err;
}

}  // namespace

// Dependent rows are deleted before the host row, all on the transaction's connection. Any failing
// step returns before Commit, so none of the deletions is committed.
core::Status DeleteHost(const std::string& id) {
  auto& log = core::NewLogger();
  log.Debug("DeleteHost: starting", {{"id", id}});
  auto db = Handle();
  if (!db) return core::Fail(DeleteHostFailed("DeleteHost: BeginTxx failed", id, db.error()));
  auto tx = (*db)->Begin();
  if (!tx) return core::Fail(DeleteHostFailed("DeleteHost: BeginTxx failed", id, tx.error()));
  Conn& c = **tx;

  // Run yields the number of rows affected, which is logged; zero is normal for a host without
  // stored secrets.
  auto creds = c.Run("DELETE FROM credentials WHERE host_id = ?", {id});
  if (!creds) {
    return core::Fail(DeleteHostFailed("DeleteHost: delete credentials failed", id, creds.error()));
  }
  log.Debug("DeleteHost: credentials deleted", {{"id", id}, {"rows", *creds}});

  auto known = c.Run("DELETE FROM known_hosts WHERE host_id = ?", {id});
  if (!known) {
    return core::Fail(DeleteHostFailed("DeleteHost: delete known_hosts failed", id, known.error()));
  }
  log.Debug("DeleteHost: known_hosts deleted", {{"id", id}, {"rows", *known}});

  auto forwards = c.Run("DELETE FROM forwards WHERE host_id = ?", {id});
  if (!forwards) {
    return core::Fail(DeleteHostFailed("DeleteHost: delete forwards failed", id, forwards.error()));
  }
  log.Debug("DeleteHost: forwards deleted", {{"id", id}, {"rows", *forwards}});

  // conn_history references the host: its rows go before the host's.
  auto history = c.Run("DELETE FROM conn_history WHERE host_id = ?", {id});
  if (!history) {
    return core::Fail(
        DeleteHostFailed("DeleteHost: delete conn_history failed", id, history.error()));
  }
  log.Debug("DeleteHost: conn_history deleted", {{"id", id}, {"rows", *history}});

  // An imported host stays deleted: a later import of its alias reports it instead.
  auto alias = c.Run("UPDATE ssh_config_hosts SET deleted = 1 WHERE host_id = ?", {id});
  if (!alias) {
    return core::Fail(
        DeleteHostFailed("DeleteHost: mark ssh_config alias failed", id, alias.error()));
  }

  auto host = c.Run("DELETE FROM hosts WHERE id = ?", {id});
  if (!host) {
    return core::Fail(DeleteHostFailed("DeleteHost: delete hosts row failed", id, host.error()));
  }
  log.Debug("DeleteHost: hosts row deleted", {{"id", id}, {"rows", *host}});
  // Zero matched rows still goes on to commit, and the call returns Ok.
  if (*host == 0) {
    log.Warn("DeleteHost: no host row matched this id — nothing to delete, id is stale or already "
             "gone",
             {{"id", id}});
  }

  if (auto s = tx->Commit(); !s) {
    return core::Fail(DeleteHostFailed("DeleteHost: commit failed", id, s.error()));
  }
  log.Debug("DeleteHost: committed successfully", {{"id", id}});
  return core::Ok();
}

// Works out the destination group and the new sort_order first. It then closes the old gap only
// when the group changes, and writes both values in one UPDATE.
core::Status MoveHost(const std::string& id, const std::string& target_group_id,
                      const std::string& target_host_id, const std::string& mode) {
  auto db = Handle();
  if (!db) return std::unexpected(db.error());
  auto tx = (*db)->Begin();
  if (!tx) return std::unexpected(tx.error());
  Conn& c = **tx;

  auto old = tree::ReadPlace(c, kHosts, id);
  // A moved host that does not exist is an error here, unlike in UpdateHost.
  if (!old) return core::FailWrap("找不到被移动的主机", old.error());

  const bool root = mode.empty() || mode == kDropRoot;
  const bool beside = mode == kDropBefore || mode == kDropAfter;
  // For before/after the target_group_id argument is ignored; dest is replaced by the target
  // host's group.
  std::string dest = target_group_id;
  if (beside) {
    if (target_host_id.empty()) return core::Fail("before/after 需要指定目标主机");
    if (target_host_id == id) return core::Fail("不能把主机移到它自己前后");
    auto target = tree::ReadPlace(c, kHosts, target_host_id);
    if (!target) return core::FailWrap("找不到目标主机", target.error());
    dest = target->parent;
  }

  int64_t new_sort = 0;
  if (root) {
    // root discards target_group_id even when one was passed.
    dest = "";
    auto max = tree::MaxSort(c, kHosts, dest);
    new_sort = max ? *max + kSortStep : 0;
  } else if (beside) {
    auto target = tree::ReadPlace(c, kHosts, target_host_id);
    if (!target) return core::FailWrap("获取目标主机排序失败", target.error());
    const bool before = mode == kDropBefore;
    if (auto s = tree::MakeRoom(c, kHosts, dest, target->sort, before, id); !s) return s;
    // Example: with the target at sort 2000, before gives the host 2000 and after gives it 2000 +
    // kSortStep; MakeRoom above is what keeps that slot from colliding.
    new_sort = before ? target->sort : target->sort + kSortStep;
  } else if (mode == kDropInside) {
    // A group that does not exist would hide the host from the tree.
    if (!dest.empty()) {
      // An empty dest is the top level and needs no group row.
      if (auto s = tree::RequireGroup(c, dest); !s) return s;
    }
    auto max = tree::MaxSort(c, kHosts, dest);
    new_sort = max ? *max + kSortStep : 0;
  } else {
    // An unknown mode is refused only after the moved host has been looked up, and nothing has
    // been written yet.
    return core::Fail(fmt::format("未知的 dropMode: {}", mode));
  }

  // CloseHole runs only when the group changes, using the host's old group and old position.
  if (old->parent != dest) {
    if (auto s = tree::CloseHole(c, kHosts, old->parent, old->sort, id); !s) return s;
  }
  // updated_at comes from the database's CURRENT_TIMESTAMP here, not from core::Now() as in
  // UpdateHost.
  auto set = c.Run(
      "UPDATE hosts SET group_id = ?, sort_order = ?, updated_at = CURRENT_TIMESTAMP WHERE id = ?",
      {dest, new_sort, id});
  if (!set) return std::unexpected(set.error());
  // The Commit status is returned as it is, without a wrapping message.
  return tx->Commit();
}

}  // namespace store
