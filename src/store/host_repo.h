#pragma once
// Store operations on saved hosts and their connection history, and the host half of the tree
// moves (groups: group_repo.h).
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "store/host.h"

namespace store {

// Fills an empty id with a new UUID (written back) and created_at/updated_at with now; refuses
// a group_id naming no group: "添加主机失败: 分组不存在或已删除 (group_id=\"…\")".
core::Status AddHost(Host& host);
// The row with that id; any failure, none found included, is "获取主机失败: …".
core::Result<Host> GetHost(const std::string& id);
// The ai_policy of the host with that id; std::nullopt when no host has it; read failures as
// they are.
core::Result<std::optional<std::string>> GetHostAIPolicy(const std::string& id);
// Every host whose type is not "local", by group_id, sort_order, name.
core::Result<std::vector<Host>> ListHosts();
// Sets the editable columns and updated_at; created_at and last_connected_at keep their
// values; a missing row is no error. The host keeps its stored sort_order (written back to
// host): a host whose group changed goes to the end of the new group; only MoveHost places
// a host elsewhere.
core::Status UpdateHost(Host& host);
// last_connected_at = now.
core::Status TouchHostLastConnected(const std::string& id);
// Deletes the host with its stored secrets, trusted host key, port forwards and connection
// history, in one transaction; an id naming no host is no error (logged as a warning).
core::Status DeleteHost(const std::string& id);
// Moves a host: "root" (or empty) to the end of the top level, "inside" to the end of
// target_group_id, "before"/"after" beside target_host_id (into that host's group). Refuses a
// host dropped beside itself and a destination group that does not exist.
core::Status MoveHost(const std::string& id, const std::string& target_group_id,
                      const std::string& target_host_id, const std::string& mode);
// One conn_history row ("success", "failed" or "disconnected"); created_at by the column default.
core::Status AddConnHistory(const std::string& host_id, const std::string& status,
                            const std::string& error_text, int64_t duration);

}  // namespace store
