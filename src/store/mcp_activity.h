#pragma once
// What outside agents did through the MCP endpoint (table mcp_activity).
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/time_text.h"

namespace store {

struct McpActivity {
  std::string id;
  std::string tool;
  std::string session_id;
  std::string host_name;
  std::string command;
  std::string risk_level;
  std::string status;
  std::string output;  // at most kMcpOutputLimit bytes plus kTruncationMark
  int64_t duration_ms = 0;
  core::SysTime created_at{};
};
// Keys: id, tool, sessionId, hostName, command, riskLevel, status, output, durationMs,
// createdAt.
void to_json(nlohmann::json& j, const McpActivity& v);
void from_json(const nlohmann::json& j, McpActivity& v);

inline constexpr size_t kMcpOutputLimit = 8000;
inline constexpr std::string_view kTruncationMark = "\n...(已截断)";

// output itself when it fits in kMcpOutputLimit bytes; else its longest prefix of at most that
// many bytes that ends on a character boundary, followed by kTruncationMark.
std::string TruncateMcpOutput(std::string_view output);

// Fills an empty id with a new UUID and an unset created_at with now (both written back),
// truncates the output, inserts the row.
core::Status AddMcpActivity(McpActivity& activity);
// Truncates output the same way and sets status, output and duration_ms of the row.
core::Status UpdateMcpActivity(const std::string& id, const std::string& status,
                               std::string_view output, int64_t duration_ms);
// Newest first, at most limit rows; a limit outside 1..500 means 200.
core::Result<std::vector<McpActivity>> ListMcpActivity(int64_t limit);
// Deletes every row.
core::Status ClearMcpActivity();

}  // namespace store
