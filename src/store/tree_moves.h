#pragma once
// Steps shared by the moves of groups and hosts in the host tree. Every function runs on the
// connection of the caller's transaction; the table and column names are fixed here, never
// taken from input.
#include <cstdint>
#include <optional>
#include <string>

#include "core/error.h"
#include "store/database.h"

namespace store::tree {

// A sibling table: groups under parent_id, or hosts in group_id.
struct Table {
  const char* name;
  const char* parent_column;
};

struct Place {
  std::string parent;
  int64_t sort = 0;
};

// The item's parent and sort_order; ErrNoRows() when it does not exist.
core::Result<Place> ReadPlace(Conn& c, const Table& t, const std::string& id);
// The largest sort_order among the children of parent; none when there are none or the read
// fails.
std::optional<int64_t> MaxSort(Conn& c, const Table& t, const std::string& parent);
// Opens a place beside a sibling at position pos: moves every sibling at pos or after
// ("before") or after pos ("after") one step down, the moving item excepted.
core::Status MakeRoom(Conn& c, const Table& t, const std::string& parent, int64_t pos,
                      bool before, const std::string& moving_id);
// The item left parent from old_sort: the siblings after it move one step up.
core::Status CloseHole(Conn& c, const Table& t, const std::string& parent, int64_t old_sort,
                       const std::string& moving_id);
// "目标分组不存在或已删除 (group_id=\"…\")" unless a group has this id.
core::Status RequireGroup(Conn& c, const std::string& group_id);

}  // namespace store::tree
