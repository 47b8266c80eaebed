#pragma once
// Commands entered in a terminal session (table command_history). History belongs to a
// session: listing and clearing select by session id only.
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.h"
#include "core/time_text.h"

namespace store {

struct CommandHistoryItem {
  std::string id;
  std::string session_id;
  std::string host_id;
  std::string command;
  std::string output;  // always stored empty
  int64_t duration = 0;
  bool success = true;
  core::SysTime created_at{};
};
// Keys: id, sessionId, hostId, command, output, duration, success, timestamp (RFC 3339).
void to_json(nlohmann::json& j, const CommandHistoryItem& v);
void from_json(const nlohmann::json& j, CommandHistoryItem& v);

// Gives the item a new id and created_at = now, then inserts it (both written back).
core::Status AddCommandHistory(CommandHistoryItem& item);
// The session's 500 newest rows, newest first.
core::Result<std::vector<CommandHistoryItem>> ListCommandHistory(const std::string& session_id);
// Deletes every row of that session.
core::Status ClearCommandHistory(const std::string& session_id);

}  // namespace store
