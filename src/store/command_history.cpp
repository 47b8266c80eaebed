/*
 * Stores terminal command history rows and converts them to page JSON. In the JSON the time
 * travels as RFC 3339 text under timestamp; the table keeps FormatStoredTime text in created_at.
 */
#include "store/command_history.h"

#include "core/uuid.h"
#include "store/database.h"

namespace store {

void to_json(nlohmann::json& j, const CommandHistoryItem& v) {
  j = nlohmann::json{{"id", v.id},
                     {"sessionId", v.session_id},
                     {"hostId", v.host_id},
                     {"command", v.command},
                     {"output", v.output},
                     {"duration", v.duration},
                     {"success", v.success},
                     {"timestamp", core::Rfc3339Nano(v.created_at)}};
}

// Missing keys fall back to empty text, 0 and success true. A timestamp that is absent or does not
// parse leaves created_at unchanged. A key present with a non-matching type makes value throw.
void from_json(const nlohmann::json& j, CommandHistoryItem& v) {
  v.id = j.value("id", "");
  v.session_id = j.value("sessionId", "");
  v.host_id = j.value("hostId", "");
  v.command = j.value("command", "");
  v.output = j.value("output", "");
  v.duration = j.value("duration", int64_t{0});
  v.success = j.value("success", true);
  if (auto t = core::ParseRfc3339(j.value("timestamp", ""))) v.created_at = *t;
}

// The handle is checked before id and created_at are assigned, so on that failure the item is
// untouched. A failed insert leaves both already changed.
core::Status AddCommandHistory(CommandHistoryItem& item) {
  auto db = Handle();
  if (!db) return std::unexpected(db.error());
  item.id = core::NewUuid();
  item.created_at = core::Now();
  auto r = (*db)->Run(
      "INSERT INTO command_history (id, session_id, host_id, command, output, duration, "
      "success, created_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
      {item.id, item.session_id, item.host_id, item.command, item.output, item.duration,
       int64_t{item.success ? 1 : 0}, core::FormatStoredTime(item.created_at)});
  if (!r) return std::unexpected(r.error());
  return core::Ok();
}

// At most 500 rows come back even when the session has more; older rows stay in the table until
// ClearCommandHistory removes them.
core::Result<std::vector<CommandHistoryItem>> ListCommandHistory(const std::string& session_id) {
  auto db = Handle();
  if (!db) return std::unexpected(db.error());
  std::vector<CommandHistoryItem> out;
  // rowid breaks ties between rows recorded within one clock tick.
  auto s = (*db)->Query(
      "SELECT id, session_id, host_id, command, output, duration, success, created_at "
      "FROM command_history WHERE session_id = ? ORDER BY created_at DESC, rowid DESC LIMIT 500",
      {session_id}, [&](const Row& r) {
        CommandHistoryItem it;
        it.id = r.Text(0);
        it.session_id = r.Text(1);
        it.host_id = r.Text(2);
        it.command = r.Text(3);
        it.output = r.Text(4);
        it.duration = r.Int(5);
        it.success = r.Int(6) != 0;
        if (auto t = core::ParseStoredTime(r.Text(7))) it.created_at = *t;
        out.push_back(std::move(it));
        return core::Ok();
      });
  if (!s) return std::unexpected(s.error());
  return out;
}

// Only this session's rows are removed; an unknown id deletes nothing and answers Ok.
core::Status ClearCommandHistory(const std::string& session_id) {
  auto db = Handle();
  if (!db) return std::unexpected(db.error());
  auto r = (*db)->Run("DELETE FROM command_history WHERE session_id = ?", {session_id});
  if (!r) return std::unexpected(r.error());
  return core::Ok();
}

}  // namespace store
