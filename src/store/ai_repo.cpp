/*
 * Reads and writes the AI tables through the shared handle from Handle(). Each function either
 * runs one statement or opens a transaction with Begin, runs several statements and finishes with
 * Commit. Query calls its callback once per row, and the callback copies columns by position into
 * the record structs. Configuration lookups share OneConfig, and their callers wrap its errors in
 * user-facing messages.
 */
#include "store/ai_repo.h"

#include "core/logger.h"
#include "core/uuid.h"
#include "store/database.h"
#include "store/errors.h"

namespace store {
namespace {

// Column order fixes the indices ConfigFrom reads: api_key_enc is 3, is_default 7,
// sanitize_enabled 8. Moving a column means changing both.
constexpr const char* kConfigColumns =
    "id, provider, base_url, api_key_enc, model, temperature, max_tokens, is_default, "
    "sanitize_enabled, updated_at";

// Integer flags become booleans by comparison with 0, so any nonzero value counts as true. Stored
// time text that does not parse leaves updated_at value-initialized instead of failing the row.
AiConfig ConfigFrom(const Row& r) {
  AiConfig c;
  c.id = r.Text(0);
  c.provider = r.Text(1);
  c.base_url = r.Text(2);
  c.api_key_enc = r.Text(3);
  c.model = r.Text(4);
  c.temperature = r.Real(5);
  c.max_tokens = r.Int(6);
  c.is_default = r.Int(7) != 0;
  c.sanitize = r.Int(8) != 0;
  if (auto t = core::ParseStoredTime(r.Text(9))) c.updated_at = *t;
  return c;
}

// The first configuration the query finds, or ErrNoRows().
core::Result<AiConfig> OneConfig(std::string_view where, const Args& args) {
  // The where text is spliced into the SQL, so only fixed clauses belong there; values go in args
  // as bound parameters. With LIMIT 1 the callback runs at most once, and no row leaves found
  // empty, which becomes ErrNoRows.
  auto db = Handle();
  if (!db) return std::unexpected(db.error());
  std::optional<AiConfig> found;
  auto s = (*db)->Query(std::string("SELECT ") + kConfigColumns + " FROM ai_configs WHERE " +
                            std::string(where) + " LIMIT 1",
                        args, [&](const Row& r) {
                          found = ConfigFrom(r);
                          return core::Ok();
                        });
  if (!s) return std::unexpected(s.error());
  if (!found) return core::Fail(ErrNoRows());
  return *found;
}

int64_t Bool(bool b) { return b ? 1 : 0; }

}  // namespace

// is_default DESC puts rows holding 1 before those holding 0. Rows with equal updated_at text fall
// back to rowid DESC, latest insert first.
core::Result<std::vector<AiConfig>> ListAiConfigs() {
  auto db = Handle();
  if (!db) return core::FailWrap("获取 AI 配置失败", db.error());
  std::vector<AiConfig> out;
  auto s = (*db)->Query(std::string("SELECT ") + kConfigColumns +
                            " FROM ai_configs ORDER BY is_default DESC, updated_at DESC, "
                            "rowid DESC",
                        {}, [&](const Row& r) {
                          out.push_back(ConfigFrom(r));
                          return core::Ok();
                        });
  if (!s) return core::FailWrap("获取 AI 配置失败", s.error());
  return out;
}

core::Result<AiConfig> GetDefaultAiConfig() {
  auto c = OneConfig("is_default = 1", {});
  if (!c) return core::FailWrap("未配置默认 AI 模型", c.error());
  return c;
}

core::Result<AiConfig> GetAiConfigByID(const std::string& id) {
  auto c = OneConfig("id = ?", {id});
  if (!c) return core::FailWrap("找不到指定的 AI 配置", c.error());
  return c;
}

// id and updated_at are written into config before the handle is fetched, so the caller sees both
// changed even when the save then fails.
core::Result<std::string> SaveAiConfig(AiConfig& config) {
  if (config.id.empty()) config.id = core::NewUuid();
  config.updated_at = core::Now();
  auto db = Handle();
  if (!db) return std::unexpected(db.error());
  // Clearing the old default and writing the new row commit together: a failed write must
  // not leave the user without a default model.
  auto tx = (*db)->Begin();
  if (!tx) return std::unexpected(tx.error());
  // The clear must run before the upsert: run afterwards, it would also reset the row just marked
  // default. It touches every row, this one's old row included, and the upsert then sets the flag
  // again.
  if (config.is_default) {
    if (auto r = (*tx)->Run("UPDATE ai_configs SET is_default = 0"); !r) {
      return std::unexpected(r.error());
    }
  }
  // An existing id is updated in place, so its rowid stays the same. Saving with an empty
  // api_key_enc over a row that held an envelope leaves that row with no key.
  auto r = (*tx)->Run(
      "INSERT INTO ai_configs (id, provider, base_url, api_key_enc, model, temperature, "
      "max_tokens, is_default, sanitize_enabled, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?) "
      "ON CONFLICT(id) DO UPDATE SET provider = excluded.provider, base_url = excluded.base_url, "
      "api_key_enc = excluded.api_key_enc, model = excluded.model, "
      "temperature = excluded.temperature, max_tokens = excluded.max_tokens, "
      "is_default = excluded.is_default, sanitize_enabled = excluded.sanitize_enabled, "
      "updated_at = excluded.updated_at",
      {config.id, config.provider, config.base_url, config.api_key_enc, config.model,
       config.temperature, config.max_tokens, Bool(config.is_default), Bool(config.sanitize),
       core::FormatStoredTime(config.updated_at)});
  if (!r) return std::unexpected(r.error());
  if (auto s = tx->Commit(); !s) return std::unexpected(s.error());
  return config.id;
}

// Deleting the default leaves no row with is_default = 1, so GetDefaultAiConfig fails until
// another default is saved.
core::Status DeleteAiConfig(const std::string& id) {
  auto db = Handle();
  if (!db) return std::unexpected(db.error());
  if (auto r = (*db)->Run("DELETE FROM ai_configs WHERE id = ?", {id}); !r) {
    return std::unexpected(r.error());
  }
  return core::Ok();
}

// Conversation times are written by SQLite in UTC with milliseconds ("2024-05-01 06:03:07.250",
// the second form with a fraction), at creation and when a message is appended alike, so
// ordering by the stored text is ordering by time.
constexpr const char* kSqliteNowMs = "strftime('%Y-%m-%d %H:%M:%f', 'now')";
// The time is computed once in the subquery and used for both columns, so created_at and
// updated_at hold identical text. Two separate strftime calls could differ by a millisecond.
core::Result<std::string> CreateAiConversation(const std::string& host_id,
                                               const std::string& title) {
  auto db = Handle();
  if (!db) return std::unexpected(db.error());
  std::string id = core::NewUuid();
  auto r = (*db)->Run(std::string("INSERT INTO ai_conversations (id, host_id, title, created_at, "
                                  "updated_at) SELECT ?, ?, ?, now, now FROM (SELECT ") +
                          kSqliteNowMs + " AS now)",
                      {id, host_id, title});
  if (!r) return std::unexpected(r.error());
  return id;
}

// Matching is by exact text, so an empty host_id finds only rows stored with an empty host_id.
// Equal updated_at values fall back to rowid, latest insert first.
core::Result<std::vector<AiConversation>> ListAiConversations(const std::string& host_id) {
  auto db = Handle();
  if (!db) return std::unexpected(db.error());
  std::vector<AiConversation> out;
  auto s = (*db)->Query(
      "SELECT id, host_id, title, created_at, updated_at FROM ai_conversations "
      "WHERE host_id = ? ORDER BY updated_at DESC, rowid DESC",
      {host_id}, [&](const Row& r) {
        AiConversation c;
        c.id = r.Text(0);
        c.host_id = r.Text(1);
        c.title = r.Text(2);
        if (auto t = core::ParseStoredTime(r.Text(3))) c.created_at = *t;
        if (auto t = core::ParseStoredTime(r.Text(4))) c.updated_at = *t;
        out.push_back(std::move(c));
        return core::Ok();
      });
  if (!s) return std::unexpected(s.error());
  return out;
}

// Run's result is passed through unchanged: its affected-row count or its error.
core::Result<int64_t> PruneEmptyAiConversations() {
  auto db = Handle();
  if (!db) return std::unexpected(db.error());
  return (*db)->Run(
      "DELETE FROM ai_conversations WHERE id NOT IN "
      "(SELECT DISTINCT conversation_id FROM ai_messages)");
}

// Messages are deleted before the conversation, so none is left referring to a conversation row
// that no longer exists.
core::Status DeleteAiConversation(const std::string& id) {
  auto db = Handle();
  if (!db) return std::unexpected(db.error());
  auto tx = (*db)->Begin();
  if (!tx) return std::unexpected(tx.error());
  if (auto r = (*tx)->Run("DELETE FROM ai_messages WHERE conversation_id = ?", {id}); !r) {
    return std::unexpected(r.error());
  }
  if (auto r = (*tx)->Run("DELETE FROM ai_conversations WHERE id = ?", {id}); !r) {
    return std::unexpected(r.error());
  }
  return tx->Commit();
}

// The insert comes first, so a rejected conversation id returns before updated_at is touched. The
// message's created_at comes from the program clock via FormatStoredTime, while the conversation's
// updated_at comes from SQLite's clock in kSqliteNowMs form.
core::Status AppendAiMessage(const std::string& conversation_id, const std::string& role,
                             const std::string& content, const std::string& meta) {
  auto db = Handle();
  if (!db) return std::unexpected(db.error());
  auto tx = (*db)->Begin();
  if (!tx) return std::unexpected(tx.error());
  auto r = (*tx)->Run(
      "INSERT INTO ai_messages (id, conversation_id, role, content, meta, created_at) "
      "VALUES (?, ?, ?, ?, ?, ?)",
      {core::NewUuid(), conversation_id, role, content, meta.empty() ? std::string("{}") : meta,
       core::FormatStoredTime(core::Now())});
  if (!r) return std::unexpected(r.error());
  r = (*tx)->Run(
      std::string("UPDATE ai_conversations SET updated_at = ") + kSqliteNowMs + " WHERE id = ?",
      {conversation_id});
  if (!r) return std::unexpected(r.error());
  return tx->Commit();
}

// Messages sharing one created_at value keep insertion order through rowid ASC.
core::Result<std::vector<AiConvMessage>> ListAiMessages(const std::string& conversation_id) {
  auto db = Handle();
  if (!db) return std::unexpected(db.error());
  std::vector<AiConvMessage> out;
  auto s = (*db)->Query(
      "SELECT id, conversation_id, role, content, meta, created_at FROM ai_messages "
      "WHERE conversation_id = ? ORDER BY created_at ASC, rowid ASC",
      {conversation_id}, [&](const Row& r) {
        AiConvMessage m;
        m.id = r.Text(0);
        m.conversation_id = r.Text(1);
        m.role = r.Text(2);
        m.content = r.Text(3);
        m.meta = r.Text(4);
        if (auto t = core::ParseStoredTime(r.Text(5))) m.created_at = *t;
        out.push_back(std::move(m));
        return core::Ok();
      });
  if (!s) return std::unexpected(s.error());
  return out;
}

// id and created_at are set first, and the id is answered even when nothing was inserted. A later
// MarkAiCommandExecuted on that id then updates no row and still answers Ok. A missing handle is
// folded into the same Result as a failed insert, so one warning path covers both.
std::string InsertAiCallLog(AiCallLog& entry) {
  entry.id = core::NewUuid();
  entry.created_at = core::Now();
  auto db = Handle();
  core::Result<int64_t> r =
      db ? (*db)->Run(
               "INSERT INTO ai_call_log (id, session_id, host_id, kind, "
               "prompt_digest, result_command, risk_level, executed, "
               "model, created_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
               {entry.id, entry.session_id, entry.host_id, entry.kind, entry.prompt_digest,
                entry.result_command, entry.risk_level, Bool(entry.executed), entry.model,
                core::FormatStoredTime(entry.created_at)})
         : std::unexpected(db.error());
  // Only the kind and the error message are logged, never the prompt digest or the command.
  if (!r) {
    core::NewLogger().Warn("AI call log insert failed",
                           {{"kind", entry.kind}, {"err", r.error().Message()}});
  }
  return entry.id;
}

core::Status MarkAiCommandExecuted(const std::string& id) {
  auto db = Handle();
  if (!db) return std::unexpected(db.error());
  if (auto r = (*db)->Run("UPDATE ai_call_log SET executed = 1 WHERE id = ?", {id}); !r) {
    return std::unexpected(r.error());
  }
  return core::Ok();
}

// For example, a limit of 0 or -5 becomes 100, while 20 stays 20. The value is bound to LIMIT ? as
// a parameter.
core::Result<std::vector<AiCallLog>> ListAiCallLogs(int64_t limit) {
  if (limit <= 0) limit = 100;
  auto db = Handle();
  if (!db) return std::unexpected(db.error());
  std::vector<AiCallLog> out;
  auto s = (*db)->Query(
      "SELECT id, session_id, host_id, kind, prompt_digest, result_command, risk_level, "
      "executed, model, created_at FROM ai_call_log ORDER BY created_at DESC, rowid DESC "
      "LIMIT ?",
      {limit}, [&](const Row& r) {
        AiCallLog e;
        e.id = r.Text(0);
        e.session_id = r.Text(1);
        e.host_id = r.Text(2);
        e.kind = r.Text(3);
        e.prompt_digest = r.Text(4);
        e.result_command = r.Text(5);
        e.risk_level = r.Text(6);
        e.executed = r.Int(7) != 0;
        e.model = r.Text(8);
        if (auto t = core::ParseStoredTime(r.Text(9))) e.created_at = *t;
        out.push_back(std::move(e));
        return core::Ok();
      });
  if (!s) return std::unexpected(s.error());
  return out;
}

}  // namespace store
