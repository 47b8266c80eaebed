/*
 * Reads and writes port-forward rules on the process-wide database. Every read goes through
 * Select, which splices a WHERE clause into one column list and converts rows with RuleFrom.
 * SaveForward checks the host and any existing owner and writes the row inside one transaction. An
 * early return destroys the Tx, which rolls back.
 */
#include "store/forward_repo.h"

#include <fmt/format.h>

#include "core/uuid.h"
#include "store/database.h"

namespace store {
namespace {

// SELECT and INSERT both use this list, and RuleFrom reads columns by position, so the order here
// must match RuleFrom's indexes.
constexpr const char* kColumns =
    "id, host_id, kind, bind_address, bind_port, target_host, target_port, auto_start, "
    "allow_non_loopback, name";

ForwardRule RuleFrom(const Row& r) {
  ForwardRule f;
  f.id = r.Text(0);
  f.host_id = r.Text(1);
  f.kind = r.Text(2);
  f.bind_address = r.Text(3);
  f.bind_port = r.Int(4);
  f.target_host = r.Text(5);
  f.target_port = r.Int(6);
  // Booleans are stored as integers; any non-zero value reads as true.
  f.auto_start = r.Int(7) != 0;
  f.allow_non_loopback = r.Int(8) != 0;
  f.name = r.Text(9);
  return f;
}

core::Result<std::vector<ForwardRule>> Select(const std::string& where, const Args& args) {
  auto db = Handle();
  if (!db) return core::FailWrap("获取转发规则失败", db.error());
  std::vector<ForwardRule> out;
  auto s =
      (*db)->Query(fmt::format("SELECT {} FROM forwards {} ORDER BY name, id", kColumns, where),
                   args, [&](const Row& r) {
                     out.push_back(RuleFrom(r));
                     return core::Ok();
                   });
  if (!s) return core::FailWrap("获取转发规则失败", s.error());
  return out;
}

}  // namespace

void to_json(nlohmann::json& j, const ForwardRule& v) {
  j = nlohmann::json{{"id", v.id},
                     {"hostId", v.host_id},
                     {"kind", v.kind},
                     {"bindAddress", v.bind_address},
                     {"bindPort", v.bind_port},
                     {"targetHost", v.target_host},
                     {"targetPort", v.target_port},
                     {"autoStart", v.auto_start},
                     {"allowNonLoopback", v.allow_non_loopback},
                     {"name", v.name}};
}

core::Result<std::vector<ForwardRule>> ListForwards(const std::string& host_id) {
  return Select("WHERE host_id = ?", {host_id});
}

core::Result<std::vector<ForwardRule>> ListAllForwards() { return Select("", {}); }

core::Result<ForwardRule> GetForward(const std::string& id) {
  auto rows = Select("WHERE id = ?", {id});
  if (!rows) return core::Fail(rows.error());
  // An empty result is reported as a missing rule, not as an empty list.
  if (rows->empty()) return core::Fail(fmt::format("转发规则不存在: {}", id));
  return rows->front();
}

core::Result<std::string> SaveForward(const ForwardRule& rule) {
  auto db = Handle();
  if (!db) return core::FailWrap("保存转发规则失败", db.error());
  auto tx = (*db)->Begin();
  if (!tx) return core::FailWrap("保存转发规则失败", tx.error());
  Conn& c = **tx;
  // Runs on the transaction's connection, so the host cannot disappear between this check and the
  // write.
  auto host = c.Exists("SELECT 1 FROM hosts WHERE id = ?", {rule.host_id});
  if (!host) return core::FailWrap("保存转发规则失败", host.error());
  if (!*host) return core::Fail(fmt::format("主机不存在: {}", rule.host_id));
  std::string id = rule.id;
  if (id.empty()) {
    id = core::NewUuid();
  } else {
    std::string owner;
    bool found = false;
    // A caller-supplied id must already exist and belong to the same host, so one host's save
    // cannot take over another host's rule.
    auto s = c.Query("SELECT host_id FROM forwards WHERE id = ?", {id}, [&](const Row& r) {
      owner = r.Text(0);
      found = true;
      return core::Ok();
    });
    if (!s) return core::FailWrap("保存转发规则失败", s.error());
    if (!found) return core::Fail(fmt::format("转发规则不存在: {}", id));
    if (owner != rule.host_id) return core::Fail("转发规则属于另一台主机");
  }
  // INSERT OR REPLACE replaces an existing row that has this id, so one statement serves both new
  // and existing rules.
  auto r = c.Run(
      fmt::format("INSERT OR REPLACE INTO forwards ({}) VALUES (?,?,?,?,?,?,?,?,?,?)", kColumns),
      {id, rule.host_id, rule.kind, rule.bind_address, rule.bind_port, rule.target_host,
       rule.target_port, int64_t{rule.auto_start ? 1 : 0}, int64_t{rule.allow_non_loopback ? 1 : 0},
       rule.name});
  if (!r) return core::FailWrap("保存转发规则失败", r.error());
  if (auto s = tx->Commit(); !s) return core::FailWrap("保存转发规则失败", s.error());
  return id;
}

core::Status DeleteForward(const std::string& id) {
  auto db = Handle();
  if (!db) return core::FailWrap("删除转发规则失败", db.error());
  // The number of deleted rows is ignored, so an unknown id succeeds.
  auto r = (*db)->Run("DELETE FROM forwards WHERE id = ?", {id});
  if (!r) return core::FailWrap("删除转发规则失败", r.error());
  return core::Ok();
}

}  // namespace store
