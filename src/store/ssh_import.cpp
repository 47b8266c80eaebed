/*
 * Imports parsed SSH client aliases as hosts in one transaction and reports what happened.
 * ImportSshHosts walks the aliases in order. For each one it resolves the jump alias against
 * aliases handled earlier in the same run and looks up the remembered alias row with ReadAlias. It
 * then compares the stored fields from ReadImported with the file's set fields and either skips
 * the alias, counts it unchanged, updates it, or inserts a new host plus its alias row. New hosts
 * go into the group from ImportGroup, found or created on the first insert. Counts reach the
 * caller's result only after Commit succeeds.
 */
#include "store/ssh_import.h"

#include <fmt/format.h>

#include <map>
#include <optional>

#include "core/time_text.h"
#include "core/uuid.h"
#include "store/database.h"
#include "store/group_repo.h"
#include "store/host.h"
#include "store/tree_moves.h"

namespace store {

void to_json(nlohmann::json& j, const SshImportNote& v) {
  j = {{"alias", v.alias}, {"reason", v.reason}};
}

void to_json(nlohmann::json& j, const SshImportResult& v) {
  j = {{"added", v.added},
       {"updated", v.updated},
       {"unchanged", v.unchanged},
       {"skipped", v.skipped},
       {"notes", v.notes}};
}

namespace {

const tree::Table kHostsTable{"hosts", "group_id"};

// The columns an import may change, as stored.
struct Imported {
  std::string address;
  int64_t port = 22;
  std::string username;
  std::string identity_file;
  std::string jump_host;
  bool forward_agent = false;
  // Field-wise equality lets an import that changes nothing be counted as unchanged without a
  // write.
  bool operator==(const Imported&) const = default;
};

struct AliasRow {
  std::string host_id;
  bool deleted = false;
};

core::Result<std::optional<AliasRow>> ReadAlias(Conn& c, const std::string& alias) {
  std::optional<AliasRow> row;
  auto s = c.Query("SELECT host_id, deleted FROM ssh_config_hosts WHERE alias = ?", {alias},
                   [&](const Row& r) {
                     row = AliasRow{r.Text(0), r.Int(1) != 0};
                     return core::Ok();
                   });
  if (!s) return std::unexpected(s.error());
  return row;
}

core::Result<std::optional<Imported>> ReadImported(Conn& c, const std::string& id) {
  std::optional<Imported> out;
  auto s = c.Query(
      "SELECT address, port, username, identity_file, jump_host, forward_agent "
      "FROM hosts WHERE id = ?",
      {id}, [&](const Row& r) {
        // An absent host row leaves out empty, which the caller treats as a host deleted here.
        out = Imported{r.Text(0), r.Int(1), r.Text(2), r.Text(3), r.Text(4), r.Int(5) != 0};
        return core::Ok();
      });
  if (!s) return std::unexpected(s.error());
  return out;
}

// The id of the first group named "ssh_config", created at the end of the top level when
// there is none.
core::Result<std::string> ImportGroup(Conn& c) {
  std::string id;
  // Ordering by parent_id != '' puts top-level groups (false, 0) before nested ones, then by
  // sort_order, so a top-level "ssh_config" wins over a nested group of the same name.
  auto s = c.Query(
      "SELECT id FROM groups WHERE name = ? ORDER BY parent_id != '', sort_order "
      "LIMIT 1",
      {std::string(kSshConfigGroup)}, [&](const Row& r) {
        id = r.Text(0);
        return core::Ok();
      });
  if (!s) return std::unexpected(s.error());
  if (!id.empty()) return id;
  id = core::NewUuid();
  const tree::Table groups{"groups", "parent_id"};
  // The new group goes after the last top-level group; when MaxSort yields nothing, it takes place
  // 0.
  auto max = tree::MaxSort(c, groups, "");
  auto r = c.Run(
      "INSERT INTO groups (id, name, parent_id, sort_order, created_at) "
      "VALUES (?, ?, '', ?, ?)",
      {id, std::string(kSshConfigGroup), max ? *max + kSortStep : int64_t{0},
       core::FormatStoredTime(core::Now())});
  if (!r) return std::unexpected(r.error());
  return id;
}

}  // namespace

core::Status ImportSshHosts(const std::vector<SshImportHost>& hosts, SshImportResult& result) {
  auto db = Handle();
  if (!db) return core::FailWrap("导入 SSH 配置失败", db.error());
  auto tx = (*db)->Begin();
  if (!tx) return core::FailWrap("导入 SSH 配置失败", tx.error());
  Conn& c = **tx;
  auto fail = [](const core::Error& e) { return core::FailWrap("导入 SSH 配置失败", e); };

  SshImportResult out;
  std::map<std::string, std::string> host_of;  // alias -> host id, for aliases imported now
  std::optional<std::string> group_id;
  // The import group's next sort place, read once: reading the group's largest place for
  // every new host would scan the group each time (quadratic in a large import).
  std::optional<int64_t> next_sort;
  const std::string now = core::FormatStoredTime(core::Now());

  for (const auto& h : hosts) {
    std::string jump_id;
    // The jump alias must have been handled earlier in this run (added, updated or unchanged). A
    // skipped or later alias is not in host_of, so this host is skipped too and in turn cannot
    // serve as a jump host.
    if (!h.jump_alias.empty()) {
      auto it = host_of.find(h.jump_alias);
      if (it == host_of.end()) {
        out.skipped.push_back({h.alias, fmt::format("跳板主机 {} 未导入", h.jump_alias)});
        continue;
      }
      jump_id = it->second;
    }
    auto known = ReadAlias(c, h.alias);
    if (!known) return fail(known.error());
    // An alias marked deleted is never re-created or updated.
    if (*known && (*known)->deleted) {
      out.skipped.push_back({h.alias, kSkipDeletedHere});
      continue;
    }
    std::optional<Imported> stored;
    if (*known) {
      auto row = ReadImported(c, (*known)->host_id);
      if (!row) return fail(row.error());
      stored = *row;
      // A remembered host that is gone was removed here some other way: deleted all the same.
      if (!stored) {
        out.skipped.push_back({h.alias, kSkipDeletedHere});
        continue;
      }
    }

    // Only the fields the file sets are laid over the stored ones; with sets_jump and an empty
    // jump_alias, the jump host is cleared.
    if (stored) {
      Imported next = *stored;
      if (h.sets_address) next.address = h.address;
      if (h.sets_port) next.port = h.port;
      if (h.sets_username) next.username = h.username;
      if (h.sets_identity_file) next.identity_file = h.identity_file;
      if (h.sets_jump) next.jump_host = jump_id;
      if (h.sets_forward_agent) next.forward_agent = h.forward_agent;
      const std::string& id = (*known)->host_id;
      // Recorded before the unchanged check, so an unchanged host can still be the jump host of
      // later aliases.
      host_of[h.alias] = id;
      if (next == *stored) {
        ++out.unchanged;
        continue;
      }
      auto r = c.Run(
          "UPDATE hosts SET address = ?, port = ?, username = ?, identity_file = ?, "
          "jump_host = ?, forward_agent = ?, updated_at = ? WHERE id = ?",
          {next.address, next.port, next.username, next.identity_file, next.jump_host,
           int64_t{next.forward_agent ? 1 : 0}, now, id});
      if (!r) return fail(r.error());
      ++out.updated;
      continue;
    }

    // The group is looked up or created once, and only if some alias is actually new.
    if (!group_id) {
      auto g = ImportGroup(c);
      if (!g) return fail(g.error());
      group_id = *g;
    }
    const std::string id = core::NewUuid();
    // Example: if the group's largest place is M, new hosts get M + kSortStep, M + 2*kSortStep and
    // so on; when MaxSort yields nothing, they start at 0.
    if (!next_sort) {
      auto max = tree::MaxSort(c, kHostsTable, *group_id);
      next_sort = max ? *max + kSortStep : int64_t{0};
    }
    const int64_t sort = *next_sort;
    *next_sort += kSortStep;
    auto r = c.Run(
        "INSERT INTO hosts (id, name, type, address, port, username, auth_type, group_id, "
        "jump_host, remark, tags, ai_policy, sort_order, created_at, updated_at, identity_file, "
        "forward_agent) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, '', '[]', ?, ?, ?, ?, ?, ?)",
        {id, h.alias, std::string(kHostTypeSSH), h.address, h.port, h.username,
         std::string(kAuthAgent), *group_id, jump_id, std::string(kAIPolicyAllowCloud),
         sort, now, now, h.identity_file,
         int64_t{h.forward_agent ? 1 : 0}});
    if (!r) return fail(r.error());
    // The alias row links the alias to the new host, so the next import updates this host instead
    // of adding another.
    auto a = c.Run(
        "INSERT INTO ssh_config_hosts (alias, host_id, deleted) VALUES (?, ?, 0) "
        "ON CONFLICT(alias) DO UPDATE SET host_id = excluded.host_id, deleted = 0",
        {h.alias, id});
    if (!a) return fail(a.error());
    host_of[h.alias] = id;
    ++out.added;
  }
  // result is changed only after Commit succeeds, so a failed import leaves the caller's counts
  // and skips as they were; result.notes is not touched here.
  if (auto s = tx->Commit(); !s) return fail(s.error());
  result.added += out.added;
  result.updated += out.updated;
  result.unchanged += out.unchanged;
  for (auto& n : out.skipped) result.skipped.push_back(std::move(n));
  return core::Ok();
}

}  // namespace store
