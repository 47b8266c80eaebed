/*
 * Keeps sort_order among the siblings of a SQL tree table. It reads an item's parent and
 * sort_order, finds the largest sort_order under a parent, shifts siblings by kSortStep to open or
 * close a gap, and checks that a group exists. Table and column names are formatted into the SQL,
 * while every value goes through a placeholder.
 */
#include "store/tree_moves.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "store/errors.h"
#include "store/group_repo.h"

namespace store::tree {

core::Result<Place> ReadPlace(Conn& c, const Table& t, const std::string& id) {
  std::optional<Place> found;
  auto s = c.Query(fmt::format("SELECT {}, sort_order FROM {} WHERE id = ?", t.parent_column, t.name),
                   {id}, [&](const Row& r) {
                     found = Place{r.Text(0), r.Int(1)};
                     return core::Ok();
                   });
  if (!s) return std::unexpected(s.error());
  // A query that succeeds but matches no row becomes ErrNoRows, unlike a failed query, whose own
  // error is passed on.
  if (!found) return core::Fail(ErrNoRows());
  return *found;
}

std::optional<int64_t> MaxSort(Conn& c, const Table& t, const std::string& parent) {
  std::optional<int64_t> max;
  auto s = c.Query(fmt::format("SELECT MAX(sort_order) FROM {} WHERE {} = ?", t.name, t.parent_column),
                   {parent}, [&](const Row& r) {
                     // MAX over no rows yields one NULL row, so max stays empty when parent has no
                     // children; a failed read below also gives nullopt.
                     if (!r.IsNull(0)) max = r.Int(0);
                     return core::Ok();
                   });
  if (!s) return std::nullopt;
  return max;
}

core::Status MakeRoom(Conn& c, const Table& t, const std::string& parent, int64_t pos, bool before,
                      const std::string& moving_id) {
  // With before, the sibling sitting at pos shifts too (>=), so pos itself is freed; otherwise it
  // stays and only later siblings move. moving_id is excluded so the item being moved never shifts
  // with them.
  auto r = c.Run(fmt::format("UPDATE {} SET sort_order = sort_order + ? WHERE {} = ? AND "
                             "sort_order {} ? AND id != ?",
                             t.name, t.parent_column, before ? ">=" : ">"),
                 {kSortStep, parent, pos, moving_id});
  if (!r) return std::unexpected(r.error());
  return core::Ok();
}

core::Status CloseHole(Conn& c, const Table& t, const std::string& parent, int64_t old_sort,
                       const std::string& moving_id) {
  auto r = c.Run(fmt::format("UPDATE {} SET sort_order = sort_order - ? WHERE {} = ? AND "
                             "sort_order > ? AND id != ?",
                             t.name, t.parent_column),
                 {kSortStep, parent, old_sort, moving_id});
  if (!r) return std::unexpected(r.error());
  return core::Ok();
}

core::Status RequireGroup(Conn& c, const std::string& group_id) {
  auto found = c.Exists("SELECT 1 FROM groups WHERE id = ?", {group_id});
  // A failed existence query ends in the same failure as a missing group.
  if (found && *found) return core::Ok();
  // The id is dumped as a JSON string, with invalid UTF-8 replaced instead of throwing, so any id
  // prints quoted and escaped.
  return core::Fail(fmt::format(
      "目标分组不存在或已删除 (group_id={})",
      nlohmann::json(group_id).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)));
}

}  // namespace store::tree
