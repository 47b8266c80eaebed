#pragma once
// Store operations on host groups and on the tree they form: adding, listing, editing,
// deleting a group with its subtree, and moving a group by drag and drop. Moves and deletions
// run in one transaction each; a failed one changes nothing.
#include <string>
#include <vector>

#include "core/error.h"
#include "store/database.h"
#include "store/host.h"

namespace store {

// Drop modes of the tree moves; an empty mode counts as "root".
inline constexpr const char* kDropRoot = "root";
inline constexpr const char* kDropInside = "inside";
inline constexpr const char* kDropBefore = "before";
inline constexpr const char* kDropAfter = "after";

// Positions of moved items are steps of this size apart.
inline constexpr int64_t kSortStep = 10;

// Fills an empty id with a new UUID (written back) and created_at with now, then inserts.
core::Status AddGroup(Group& group);
// Every group, by sort_order, then name.
core::Result<std::vector<Group>> ListGroups();
// Sets name and parent_id of the row with the record's id; a missing row is no error. The
// record's sort_order is not used: the group keeps its place, or goes to the end of a new
// parent's children; only MoveGroup places a group elsewhere. No cycle test: the caller
// offers as parents only groups outside the edited subtree.
core::Status UpdateGroup(const Group& group);
// Deletes the group and every group below it; their hosts move to the top level keeping their
// sort_order. An id naming no group is no error (logged as a warning).
core::Status DeleteGroup(const std::string& id);
// Moves a group: "root" (or empty) to the end of the top level, "inside" to the end of
// target_parent_id's children, "before"/"after" beside target_group_id. Refuses moves into or
// beside the group's own subtree and destinations that name no group.
core::Status MoveGroup(const std::string& id, const std::string& target_parent_id,
                       const std::string& target_group_id, const std::string& mode);

// The group and all its descendants, breadth-first (the group itself first); an id already
// collected is not visited twice, so even a corrupt cyclic tree ends.
core::Result<std::vector<std::string>> CollectGroupSubtree(Conn& c, const std::string& id);

}  // namespace store
