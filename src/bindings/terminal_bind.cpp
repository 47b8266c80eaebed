/*
 * Forwards the terminal view's bridge operations to the connection manager, the recorder (which
 * may be null) and the command-history and preset store. Most methods pass straight through. The
 * two that take lists bound their size, skip repeated ids and report per id rather than failing
 * the whole call. When recorder_ is null, the recording calls fail and resizes are not passed on
 * to it. Register binds each method to a named operation through lambdas that capture this.
 */
#include "bindings/terminal_bind.h"

#include <fmt/format.h>

#include <set>

namespace bindings {

void to_json(nlohmann::json& j, const BroadcastSkip& v) {
  j = nlohmann::json{{"sessionId", v.session_id}, {"reason", v.reason}, {"message", v.message}};
}

void to_json(nlohmann::json& j, const BroadcastResult& v) {
  j = nlohmann::json{{"sent", v.sent}, {"skipped", v.skipped}};
}

TerminalBind::TerminalBind(connection::Manager& manager, recording::Recorder* recorder)
    : m_(manager), recorder_(recorder) {}

void TerminalBind::Register(bridge::Registry& r) {
  r.Add("TerminalBind.SendInput",
        [this](std::string id, std::string data) { return SendInput(id, data); });
  r.Add("TerminalBind.SendInputMany", [this](std::vector<std::string> ids, std::string data) {
    return SendInputMany(ids, data);
  });
  r.Add("TerminalBind.ResizeTerminal",
        [this](std::string id, int cols, int rows) { return ResizeTerminal(id, cols, rows); });
  r.Add("TerminalBind.StartRecording", [this](std::string id) { return StartRecording(id); });
  r.Add("TerminalBind.StopRecording", [this](std::string id) { return StopRecording(id); });
  r.Add("TerminalBind.SetActiveSession", [this](std::string id) { SetActiveSession(id); });
  r.Add("TerminalBind.Snapshot", [this](std::string id) { return Snapshot(id); });
  r.Add("TerminalBind.IsBusy", [this](std::string id) { return IsBusy(id); });
  r.Add("TerminalBind.WorkingDirectories",
        [this](std::vector<std::string> ids) { return WorkingDirectories(ids); });
  r.Add("TerminalBind.AttachView", [this](std::string id) { AttachView(id); });
  r.Add("TerminalBind.AckOutput", [this](std::string id, int64_t bytes) { AckOutput(id, bytes); });
  r.Add("TerminalBind.DetachView", [this](std::string id) { DetachView(id); });
  r.Add("TerminalBind.RecordCommand", [this](std::string sid, std::string hid, std::string cmd) {
    return RecordCommand(sid, hid, cmd);
  });
  r.Add("TerminalBind.GetCommandHistory",
        [this](std::string sid) { return GetCommandHistory(sid); });
  r.Add("TerminalBind.ClearCommandHistory",
        [this](std::string sid) { return ClearCommandHistory(sid); });
  r.Add("TerminalBind.ListCommandPresets", [this]() { return ListCommandPresets(); });
  r.Add("TerminalBind.AddCommandPreset",
        [this](std::string name, std::string command, std::string category) {
          return AddCommandPreset(name, command, category);
        });
  r.Add("TerminalBind.DeleteCommandPreset",
        [this](std::string id) { return DeleteCommandPreset(id); });
}

core::Status TerminalBind::SendInput(const std::string& session_id, const std::string& data) {
  return m_.SendInput(session_id, data);
}

core::Result<BroadcastResult> TerminalBind::SendInputMany(
    const std::vector<std::string>& session_ids, const std::string& data) {
  // Both limits are checked before any write, so an oversized request sends nothing at all.
  if (session_ids.size() > kMaxBroadcastTargets) {
    return core::Fail(fmt::format("广播目标过多（最多 {} 个）", kMaxBroadcastTargets));
  }
  if (data.size() > kMaxBroadcastBytes) {
    return core::Fail(
        fmt::format("广播内容过大（最多 {} MiB）", kMaxBroadcastBytes / (1024 * 1024)));
  }
  BroadcastResult out;
  // Empty data returns empty sent and skipped lists without touching any session.
  if (data.empty()) return out;
  // A lone Ctrl+C or Ctrl+D reaches a locked terminal, as typed into it alone (the manager's
  // rule).
  std::set<std::string> seen;
  for (const auto& id : session_ids) {
    // A repeated id is written once, and its repeats appear in neither list.
    if (!seen.insert(id).second) continue;
    // The manager reads the lock and writes in one step: a pane an agent holds is reported,
    // never silently skipped.
    auto r = m_.WriteInput(id, data, connection::InputSource::kUser);
    if (!r) {
      // A write error marks the id "ended" with the manager's message. "locked" below means the
      // manager refused the write because an agent holds the terminal.
      out.skipped.push_back({id, "ended", r.error().Message()});
      continue;
    }
    if (*r == connection::InputOutcome::kHeldByAgent) {
      out.skipped.push_back({id, "locked", "终端由 AI 控制中，输入未发送"});
      continue;
    }
    out.sent.push_back(id);
  }
  return out;
}

core::Status TerminalBind::ResizeTerminal(const std::string& session_id, int cols, int rows) {
  auto st = m_.ResizeTerminal(session_id, cols, rows);
  // The recorder hears of a new size only when the manager accepted it.
  if (st && recorder_) recorder_->OnResize(session_id, cols, rows);
  return st;
}

core::Result<std::string> TerminalBind::StartRecording(const std::string& session_id) {
  if (!recorder_) return core::Fail("录像功能不可用");
  auto s = m_.GetSession(session_id);
  if (!s) return core::Fail(fmt::format("会话不存在: {}", session_id));
  auto snap = m_.Snapshot(session_id);
  // Without a snapshot, the recording starts at the manager's initial size.
  int cols = snap ? snap->cols : connection::kInitialCols;
  int rows = snap ? snap->rows : connection::kInitialRows;
  // A host counts as local by its type or by an id that starts with "local". Local sessions share
  // the "local" folder; others use the host name, or the id when the name is empty.
  bool local = s->host.type == "local" || s->host.id.rfind("local", 0) == 0;
  std::string folder = local ? "local" : (s->host.name.empty() ? s->host.id : s->host.name);
  // The title follows the same name-or-id rule, local hosts included.
  std::string title = s->host.name.empty() ? s->host.id : s->host.name;
  return recorder_->Start(session_id, folder, cols, rows, title);
}

core::Result<std::string> TerminalBind::StopRecording(const std::string& session_id) {
  if (!recorder_) return core::Fail("录像功能不可用");
  return recorder_->Stop(session_id);
}

void TerminalBind::SetActiveSession(const std::string& session_id) {
  m_.SetActiveSession(session_id);
}

core::Result<connection::SessionSnapshot> TerminalBind::Snapshot(const std::string& session_id) {
  return m_.Snapshot(session_id);
}

bool TerminalBind::IsBusy(const std::string& session_id) { return m_.IsBusy(session_id); }

core::Result<std::map<std::string, std::string>> TerminalBind::WorkingDirectories(
    const std::vector<std::string>& session_ids) {
  if (session_ids.size() > kMaxWorkdirQueries) {
    return core::Fail(fmt::format("会话过多（最多 {} 个）", kMaxWorkdirQueries));
  }
  std::map<std::string, std::string> out;
  for (const auto& id : session_ids) {
    // Repeats of an id already answered are skipped. An id whose directory comes back empty is
    // left out of the map, so a repeat of it is queried again.
    if (out.contains(id)) continue;
    if (std::string dir = m_.WorkingDirectory(id); !dir.empty()) out.emplace(id, std::move(dir));
  }
  return out;
}

void TerminalBind::AttachView(const std::string& session_id) { m_.AttachView(session_id); }

void TerminalBind::AckOutput(const std::string& session_id, int64_t bytes) {
  // Zero and negative counts are ignored, so the cast to uint64_t never wraps.
  if (bytes > 0) m_.AckOutput(session_id, static_cast<uint64_t>(bytes));
}

void TerminalBind::DetachView(const std::string& session_id) { m_.DetachView(session_id); }

core::Status TerminalBind::RecordCommand(const std::string& session_id, const std::string& host_id,
                                         const std::string& command) {
  // An empty command is accepted without storing anything.
  if (command.empty()) return core::Ok();
  store::CommandHistoryItem item;
  item.session_id = session_id;
  item.host_id = host_id;
  item.command = command;
  item.output.clear();
  // A typed command line is recorded when it is sent: how it ends and how long it runs are
  // not seen here. -1 says "unknown" (the page then shows neither a status nor a time).
  item.duration = -1;
  // success is set true whatever the command's outcome; duration -1 is what marks the outcome as
  // unknown.
  item.success = true;
  return store::AddCommandHistory(item);
}

core::Result<std::vector<store::CommandHistoryItem>> TerminalBind::GetCommandHistory(
    const std::string& session_id) {
  return store::ListCommandHistory(session_id);
}

core::Status TerminalBind::ClearCommandHistory(const std::string& session_id) {
  return store::ClearCommandHistory(session_id);
}

core::Result<std::vector<store::CommandPreset>> TerminalBind::ListCommandPresets() {
  return store::ListCommandPresets();
}

core::Status TerminalBind::AddCommandPreset(const std::string& name, const std::string& command,
                                            const std::string& category) {
  // category may be empty; only the name and the command are required.
  if (name.empty() || command.empty()) return core::Fail("命令名称和内容不能为空");
  return store::AddCommandPreset(name, command, category);
}

core::Status TerminalBind::DeleteCommandPreset(const std::string& id) {
  return store::DeleteCommandPreset(id);
}

}  // namespace bindings
