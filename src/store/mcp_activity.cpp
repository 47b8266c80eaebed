/*
 * Stores the log of calls made through the MCP endpoint in the mcp_activity table, and converts
 * its rows to and from JSON. AddMcpActivity fills in a missing id and time and inserts the row,
 * and UpdateMcpActivity later sets its status, output and duration by id. Both pass the output
 * through TruncateMcpOutput, so stored output never exceeds kMcpOutputLimit bytes plus the mark.
 * ListMcpActivity reads back the newest rows and ClearMcpActivity empties the table. Database
 * errors are returned unwrapped.
 */
#include "store/mcp_activity.h"

#include "core/json_bounded.h"
#include "core/uuid.h"
#include "store/database.h"

namespace store {

void to_json(nlohmann::json& j, const McpActivity& v) {
  j = nlohmann::json{{"id", v.id},
                     {"tool", v.tool},
                     {"sessionId", v.session_id},
                     {"hostName", v.host_name},
                     {"command", v.command},
                     {"riskLevel", v.risk_level},
                     {"status", v.status},
                     {"output", v.output},
                     {"durationMs", v.duration_ms},
                     {"createdAt", core::Rfc3339Nano(v.created_at)}};
}

// Uses json::value with defaults rather than Get: a missing key gives empty text or 0, but a
// present key of the wrong type still throws. A missing or unparseable createdAt leaves created_at
// unchanged.
void from_json(const nlohmann::json& j, McpActivity& v) {
  v.id = j.value("id", "");
  v.tool = j.value("tool", "");
  v.session_id = j.value("sessionId", "");
  v.host_name = j.value("hostName", "");
  v.command = j.value("command", "");
  v.risk_level = j.value("riskLevel", "");
  v.status = j.value("status", "");
  v.output = j.value("output", "");
  v.duration_ms = j.value("durationMs", int64_t{0});
  if (auto t = core::ParseRfc3339(j.value("createdAt", ""))) v.created_at = *t;
}

std::string TruncateMcpOutput(std::string_view output) {
  // Example: an output of exactly 8000 bytes is returned whole, with no mark.
  if (output.size() <= kMcpOutputLimit) return std::string(output);
  // The cut may fall short of the limit: if a three-byte character starts at byte 7998, the prefix
  // is 7998 bytes long, so the character is not split.
  std::string out(core::Utf8CutPrefix(output, kMcpOutputLimit));
  out += kTruncationMark;
  return out;
}

core::Status AddMcpActivity(McpActivity& a) {
  if (a.id.empty()) a.id = core::NewUuid();
  // The zero time stands for an unset created_at; a time the caller supplied is kept.
  if (a.created_at == core::SysTime{}) a.created_at = core::Now();
  // The truncated text replaces the caller's output, so it is written back as well as stored.
  a.output = TruncateMcpOutput(a.output);
  auto db = Handle();
  if (!db) return std::unexpected(db.error());
  auto r = (*db)->Run(
      "INSERT INTO mcp_activity (id, tool, session_id, host_name, command, risk_level, status, "
      "output, duration_ms, created_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
      {a.id, a.tool, a.session_id, a.host_name, a.command, a.risk_level, a.status, a.output,
       a.duration_ms, core::FormatStoredTime(a.created_at)});
  if (!r) return std::unexpected(r.error());
  return core::Ok();
}

core::Status UpdateMcpActivity(const std::string& id, const std::string& status,
                               std::string_view output, int64_t duration_ms) {
  auto db = Handle();
  if (!db) return std::unexpected(db.error());
  // An unknown id matches no row and still returns Ok.
  auto r =
      (*db)->Run("UPDATE mcp_activity SET status = ?, output = ?, duration_ms = ? WHERE id = ?",
                 {status, TruncateMcpOutput(output), duration_ms, id});
  if (!r) return std::unexpected(r.error());
  return core::Ok();
}

core::Result<std::vector<McpActivity>> ListMcpActivity(int64_t limit) {
  // Example: a limit of 0 or 1000 becomes 200, while 1 and 500 are kept.
  if (limit < 1 || limit > 500) limit = 200;
  auto db = Handle();
  if (!db) return std::unexpected(db.error());
  std::vector<McpActivity> out;
  // rowid DESC breaks ties between rows with equal created_at, putting the later insert first.
  auto s = (*db)->Query(
      "SELECT id, tool, session_id, host_name, command, risk_level, status, output, "
      "duration_ms, created_at FROM mcp_activity ORDER BY created_at DESC, rowid DESC LIMIT ?",
      {limit}, [&](const Row& r) {
        McpActivity a;
        a.id = r.Text(0);
        a.tool = r.Text(1);
        a.session_id = r.Text(2);
        a.host_name = r.Text(3);
        a.command = r.Text(4);
        a.risk_level = r.Text(5);
        a.status = r.Text(6);
        a.output = r.Text(7);
        a.duration_ms = r.Int(8);
        // A stored time that fails to parse leaves the zero time.
        if (auto t = core::ParseStoredTime(r.Text(9))) a.created_at = *t;
        out.push_back(std::move(a));
        return core::Ok();
      });
  if (!s) return std::unexpected(s.error());
  return out;
}

core::Status ClearMcpActivity() {
  auto db = Handle();
  if (!db) return std::unexpected(db.error());
  if (auto r = (*db)->Run("DELETE FROM mcp_activity"); !r) return std::unexpected(r.error());
  return core::Ok();
}

}  // namespace store
