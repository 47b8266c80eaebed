/*
 * Stores host groups as a parent_id tree, with the empty parent as the top level.
 * CollectGroupSubtree walks that tree from one group, breadth-first. DeleteGroup uses the walk to
 * clear and remove descendants, and MoveGroup uses it to refuse cycles. Sibling positions come
 * from the tree helpers (ReadPlace, MaxSort, MakeRoom, CloseHole), which run on the same
 * transaction connection as the final UPDATE.
 */
#include "store/group_repo.h"

#include <deque>
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/logger.h"
#include "core/uuid.h"
#include "store/errors.h"
#include "store/tree_moves.h"

namespace store {

namespace {

Group GroupFrom(const Row& r) {
  Group g;
  g.id = r.Text(0);
  g.name = r.Text(1);
  g.parent_id = r.Text(2);
  g.sort_order = r.Int(3);
  // If the stored time does not parse, created_at keeps its default value.
  if (auto t = core::ParseStoredTime(r.Text(4))) g.created_at = *t;
  return g;
}

const tree::Table kGroups{"groups", "parent_id"};

// Logs a failed step of DeleteGroup and hands the error back unchanged.
core::Error DeleteFailed(const char* what, const std::string& id, const core::Error& err,
                         core::Attrs extra = {}) {
  core::Attrs attrs{{"id", id}};
  for (auto& a : extra) attrs.push_back(std::move(a));
  attrs.emplace_back("err", err.Message());
  core::NewLogger().Error(what, attrs);
  return err;
}

}  // namespace

core::Result<std::vector<std::string>> CollectGroupSubtree(Conn& c, const std::string& id) {
  // Example: A has children B and C, and B has child D; the result is [A, B, C, D].
  std::vector<std::string> order{id};
  std::set<std::string> seen{id};
  std::deque<std::string> queue{id};
  while (!queue.empty()) {
    std::string cur = std::move(queue.front());
    queue.pop_front();
    auto s = c.Query("SELECT id FROM groups WHERE parent_id = ?", {cur}, [&](const Row& r) {
      std::string child = r.Text(0);
      // The seen set keeps a corrupt cycle from repeating: a child already collected is skipped.
      if (seen.insert(child).second) {
        order.push_back(child);
        queue.push_back(std::move(child));
      }
      return core::Ok();
    });
    if (!s) return std::unexpected(s.error());
  }
  return order;
}

core::Status AddGroup(Group& group) {
  auto db = Handle();
  if (!db) return std::unexpected(db.error());
  if (group.id.empty()) group.id = core::NewUuid();
  // created_at is always set to now, whatever the caller passed.
  group.created_at = core::Now();
  auto r = (*db)->Run(
      "INSERT INTO groups (id, name, parent_id, sort_order, created_at) VALUES (?, ?, ?, ?, ?)",
      {group.id, group.name, group.parent_id, group.sort_order,
       core::FormatStoredTime(group.created_at)});
  if (!r) return std::unexpected(r.error());
  return core::Ok();
}

core::Result<std::vector<Group>> ListGroups() {
  auto db = Handle();
  if (!db) return std::unexpected(db.error());
  std::vector<Group> out;
  auto s = (*db)->Query(
      "SELECT id, name, parent_id, sort_order, created_at FROM groups ORDER BY sort_order, name",
      {}, [&](const Row& r) {
        out.push_back(GroupFrom(r));
        return core::Ok();
      });
  if (!s) return std::unexpected(s.error());
  return out;
}

core::Status UpdateGroup(const Group& group) {
  auto db = Handle();
  if (!db) return std::unexpected(db.error());
  auto tx = (*db)->Begin();
  if (!tx) return std::unexpected(tx.error());
  Conn& c = **tx;
  // The group keeps its place among its siblings: only a move changes sort_order. A group
  // given another parent goes to the end of that parent's children.
  auto old = tree::ReadPlace(c, kGroups, group.id);
  if (!old) {
    // Editing a group that does not exist is a no-op, not an error.
    if (core::Is(old.error(), ErrNoRows())) return core::Ok();  // no such row
    return std::unexpected(old.error());
  }
  int64_t sort = old->sort;
  if (old->parent != group.parent_id) {
    // If the new parent's largest sort_order is 30, the group gets 40; a parent with no children
    // gives 0 + 10 = 10.
    sort = tree::MaxSort(c, kGroups, group.parent_id).value_or(0) + kSortStep;
    // Best effort for groups, as in MoveGroup: positions may have gaps.
    (void)tree::CloseHole(c, kGroups, old->parent, old->sort, group.id);
  }
  auto r = c.Run("UPDATE groups SET name = ?, parent_id = ?, sort_order = ? WHERE id = ?",
                 {group.name, group.parent_id, sort, group.id});
  if (!r) return std::unexpected(r.error());
  return tx->Commit();
}

core::Status DeleteGroup(const std::string& id) {
  auto& log = core::NewLogger();
  log.Debug("DeleteGroup: starting", {{"id", id}});
  auto db = Handle();
  if (!db) return core::Fail(DeleteFailed("DeleteGroup: BeginTxx failed", id, db.error()));
  auto tx = (*db)->Begin();
  if (!tx) return core::Fail(DeleteFailed("DeleteGroup: BeginTxx failed", id, tx.error()));
  Conn& c = **tx;

  auto subtree = CollectGroupSubtree(c, id);
  if (!subtree) {
    return core::Fail(DeleteFailed("DeleteGroup: querying subgroups failed", id, subtree.error()));
  }
  // The subtree's first entry is the group itself, which is handled after its descendants.
  std::vector<std::string> below(subtree->begin() + 1, subtree->end());
  log.Debug("DeleteGroup: subgroups found", {{"id", id}, {"subgroupIDs", below}});

  for (const auto& sub : below) {
    // Hosts of each subgroup are cleared before the subgroup's row is deleted, so no host keeps
    // the id of a deleted group.
    auto hosts = c.Run("UPDATE hosts SET group_id = '' WHERE group_id = ?", {sub});
    if (!hosts) {
      return core::Fail(DeleteFailed("DeleteGroup: un-assign subgroup hosts failed", id,
                                     hosts.error(), {{"subgroupID", sub}}));
    }
    auto rows = c.Run("DELETE FROM groups WHERE id = ?", {sub});
    if (!rows) {
      return core::Fail(DeleteFailed("DeleteGroup: delete subgroup failed", id, rows.error(),
                                     {{"subgroupID", sub}}));
    }
    log.Debug("DeleteGroup: subgroup removed", {{"id", id},
                                                {"subgroupID", sub},
                                                {"hostsUnassigned", *hosts},
                                                {"subgroupRowsDeleted", *rows}});
  }

  auto direct = c.Run("UPDATE hosts SET group_id = '' WHERE group_id = ?", {id});
  if (!direct) {
    return core::Fail(
        DeleteFailed("DeleteGroup: un-assign direct hosts failed", id, direct.error()));
  }
  log.Debug("DeleteGroup: direct hosts un-assigned", {{"id", id}, {"rows", *direct}});

  auto own = c.Run("DELETE FROM groups WHERE id = ?", {id});
  if (!own) return core::Fail(DeleteFailed("DeleteGroup: delete group row failed", id, own.error()));
  log.Debug("DeleteGroup: group row deleted", {{"id", id}, {"rows", *own}});
  // Committing still goes ahead; descendants of a stale id, if any were found, are already
  // removed.
  if (*own == 0) {
    log.Warn(
        "DeleteGroup: no group row matched this id — nothing to delete, id is stale, wrong, or "
        "already gone",
        {{"id", id}});
  }

  if (auto s = tx->Commit(); !s) {
    return core::Fail(DeleteFailed("DeleteGroup: commit failed", id, s.error()));
  }
  log.Debug("DeleteGroup: committed successfully", {{"id", id}});
  return core::Ok();
}

core::Status MoveGroup(const std::string& id, const std::string& target_parent_id,
                       const std::string& target_group_id, const std::string& mode) {
  auto db = Handle();
  if (!db) return std::unexpected(db.error());
  auto tx = (*db)->Begin();
  if (!tx) return std::unexpected(tx.error());
  Conn& c = **tx;

  auto subtree = CollectGroupSubtree(c, id);
  if (!subtree) return std::unexpected(subtree.error());
  // The subtree includes the group itself, so moving a group inside or beside itself is refused
  // too.
  auto in_subtree = [&](const std::string& g) {
    for (const auto& s : *subtree) {
      if (s == g) return true;
    }
    return false;
  };

  auto old = tree::ReadPlace(c, kGroups, id);
  if (!old) return core::FailWrap("找不到被移动的分组", old.error());

  std::string new_parent;
  int64_t new_sort = 0;
  // A root move appends after the last top-level group.
  if (mode.empty() || mode == kDropRoot) {
    new_parent = "";
    new_sort = tree::MaxSort(c, kGroups, "").value_or(0) + kSortStep;
  } else if (mode == kDropBefore || mode == kDropAfter) {
    if (target_group_id.empty()) return core::Fail("before/after 需要指定目标分组");
    if (in_subtree(target_group_id)) return core::Fail("不能把分组移到它自己的子分组前后");
    auto target = tree::ReadPlace(c, kGroups, target_group_id);
    if (!target) return core::FailWrap("找不到目标分组", target.error());
    new_parent = target->parent;
    const bool before = mode == kDropBefore;
    // The target's siblings are shifted to free a position, with the moved group left out.
    // Example: a target at 20 puts the group at 20 for "before" and at 30 for "after".
    if (auto s = tree::MakeRoom(c, kGroups, new_parent, target->sort, before, id); !s) return s;
    new_sort = before ? target->sort : target->sort + kSortStep;
  } else if (mode == kDropInside) {
    if (!target_parent_id.empty()) {
      if (in_subtree(target_parent_id)) return core::Fail("不能把分组移入它自己的子分组");
      // A parent that does not exist would hide the group and everything below it.
      if (auto s = tree::RequireGroup(c, target_parent_id); !s) return s;
    }
    new_parent = target_parent_id;
    new_sort = tree::MaxSort(c, kGroups, new_parent).value_or(0) + kSortStep;
  } else {
    return core::Fail(fmt::format("未知的 dropMode: {}", mode));
  }

  // The old position is closed only when the parent changes; a move among the same siblings relies
  // on the MakeRoom above.
  if (old->parent != new_parent) {
    // Best effort for groups: positions may have gaps.
    (void)tree::CloseHole(c, kGroups, old->parent, old->sort, id);
  }
  auto set = c.Run("UPDATE groups SET parent_id = ?, sort_order = ? WHERE id = ?",
                   {new_parent, new_sort, id});
  if (!set) return std::unexpected(set.error());
  return tx->Commit();
}

}  // namespace store
