/*
 * Adapts three neighbours to the interfaces the agent endpoint expects: the assistant's risk
 * rating, the activity table in the store, and command execution through the session manager's
 * PTY. Each adapter is a private class handed out by one factory function. Only VisibleRun holds
 * state: a reference to the connection manager, which must outlive it. Activity records are copied
 * field by field in both directions, and the command text is enlarged on the way into the store.
 */
#include "app/mcp_ports.h"

#include "ai/risk.h"
#include "store/mcp_activity.h"

namespace app {

namespace {

class RiskRating final : public mcp::RiskClassifier {
 public:
  mcp::Risk Classify(const std::string& command) override {
    ai::RiskResult r = ai::ClassifyCommand(command);
    // The level is cast by number, so mcp::RiskLevel and the assistant's levels must keep the same
    // order. The normalized text is passed on only when it differs from the command: a command
    // already in normal form gives an empty field.
    return mcp::Risk{static_cast<mcp::RiskLevel>(r.level), std::string(ai::RiskLevelName(r.level)), r.reason,
                     r.normalized == command ? std::string() : r.normalized};
  }
  std::string Refusal(const std::string& command) override {
    // An empty refusal lets the command go on. Only control characters produce a refusal here.
    return ai::HasControlChars(command) ? std::string(ai::kControlCharsRefusal) : std::string();
  }
};

// line and normalized keep their defaults, because on the write path they were folded into command
// by StoredCommand.
mcp::Activity FromStore(const store::McpActivity& s) {
  mcp::Activity a;
  a.id = s.id;
  a.tool = s.tool;
  a.session_id = s.session_id;
  a.host_name = s.host_name;
  a.command = s.command;
  a.risk_level = s.risk_level;
  a.status = s.status;
  a.output = s.output;
  a.duration_ms = s.duration_ms;
  a.created_at = s.created_at;
  return a;
}

// The stored command: what the agent sent, then the line that ran and the text as it was
// rated when they differ from it.
std::string StoredCommand(const mcp::Activity& a) {
  std::string out = a.command;
  // A line equal to the command adds nothing: sending "ls" and running "ls" stores just "ls".
  if (!a.line.empty() && a.line != a.command) out += "\n\xE2\x86\xB3 执行的行: " + a.line;
  if (!a.normalized.empty()) out += "\n\xE2\x86\xB3 评估的文本: " + a.normalized;
  return out;
}

class ActivityTable final : public mcp::ActivityLog {
 public:
  core::Status Add(const mcp::Activity& a) override {
    // The row takes StoredCommand's text rather than the raw command, so a listed record shows
    // what ran and how it was rated.
    store::McpActivity row{a.id,         a.tool,   a.session_id, a.host_name,   StoredCommand(a),
                           a.risk_level, a.status, a.output,     a.duration_ms, a.created_at};
    return store::AddMcpActivity(row);
  }
  core::Status Update(const std::string& id, const std::string& status, const std::string& output,
                      int64_t duration_ms) override {
    return store::UpdateMcpActivity(id, status, output, duration_ms);
  }
  core::Result<std::vector<mcp::Activity>> List(int64_t limit) override {
    auto rows = store::ListMcpActivity(limit);
    // A store failure is passed on as it is, and no partial list is returned.
    if (!rows) return std::unexpected(rows.error());
    std::vector<mcp::Activity> out;
    out.reserve(rows->size());
    for (const auto& r : *rows) out.push_back(FromStore(r));
    return out;
  }
  core::Status Clear() override { return store::ClearMcpActivity(); }
};

class VisibleRun final : public mcp::PtyExecutor {
 public:
  explicit VisibleRun(connection::Manager& mgr) : mgr_(mgr) {}
  mcp::PtyOutcome ExecuteInPty(const core::Context& ctx, const std::string& host_id,
                               const std::string& session_id, const std::string& command) override {
    connection::ExecResult r = mgr_.ExecuteCommandInPTY(ctx, host_id, session_id, command,
                                                        connection::InputSource::kAgent);
    // r is local, so its output and error strings are moved into the outcome rather than copied.
    return mcp::PtyOutcome{std::move(r.output), r.prompt_detected, std::move(r.error)};
  }

 private:
  connection::Manager& mgr_;
};

}  // namespace

std::unique_ptr<mcp::RiskClassifier> NewMcpRiskClassifier() {
  return std::make_unique<RiskRating>();
}

std::unique_ptr<mcp::ActivityLog> NewMcpActivityLog() { return std::make_unique<ActivityTable>(); }

std::unique_ptr<mcp::PtyExecutor> NewMcpPtyExecutor(connection::Manager& mgr) {
  return std::make_unique<VisibleRun>(mgr);
}

}  // namespace app
