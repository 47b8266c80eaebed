#pragma once
// TerminalBind: input, resizing and the active tab (session manager), flow control of the
// terminal views, and the command history and presets (store).
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "bridge/registry.h"
#include "connection/session_manager.h"
#include "recording/recorder.h"
#include "store/command_history.h"
#include "store/command_preset.h"

namespace bindings {

// Broadcast input: at most this many sessions a call, and this much data.
inline constexpr size_t kMaxBroadcastTargets = 64;
inline constexpr size_t kMaxBroadcastBytes = 4 * 1024 * 1024;
// Working directories: at most this many sessions a call.
inline constexpr size_t kMaxWorkdirQueries = 1024;

// A session a broadcast did not reach: "locked" (the assistant or an outside agent holds its
// terminal; only a lone Ctrl+C or Ctrl+D passes) or "ended" (no such session any more).
struct BroadcastSkip {
  std::string session_id;
  std::string reason;
  std::string message;
};
void to_json(nlohmann::json& j, const BroadcastSkip& v);

// Where a broadcast went: the sessions written to, in the order asked (each once), and the
// ones skipped with the reason.
struct BroadcastResult {
  std::vector<std::string> sent;
  std::vector<BroadcastSkip> skipped;
};
void to_json(nlohmann::json& j, const BroadcastResult& v);

class TerminalBind {
 public:
  // recorder may be null (recording is then unavailable).
  explicit TerminalBind(connection::Manager& manager, recording::Recorder* recorder = nullptr);

  // Registers every operation as "TerminalBind.<Operation>".
  void Register(bridge::Registry& r);

  core::Status SendInput(const std::string& session_id, const std::string& data);
  // The same input to several sessions in one call (a broadcast group's keystrokes or
  // paste). Sessions under a lock or gone are skipped and reported, the others written;
  // more than kMaxBroadcastTargets ids or kMaxBroadcastBytes of data are refused whole.
  core::Result<BroadcastResult> SendInputMany(const std::vector<std::string>& session_ids,
                                              const std::string& data);
  core::Status ResizeTerminal(const std::string& session_id, int cols, int rows);
  // Records the session's output from now on into a new .cast file; answers its path.
  core::Result<std::string> StartRecording(const std::string& session_id);
  // Ends the recording; answers its path (or why it had already stopped).
  core::Result<std::string> StopRecording(const std::string& session_id);
  void SetActiveSession(const std::string& session_id);
  // What a view needs to show the session from scratch (see connection::SessionSnapshot).
  core::Result<connection::SessionSnapshot> Snapshot(const std::string& session_id);
  // The local shell runs a program in the foreground (closing the tab would end it).
  bool IsBusy(const std::string& session_id);
  // Where each local session's shell is now, by session id (the saved workspace reopens the
  // shells there); SSH sessions, ended shells and unknown ids are left out.
  core::Result<std::map<std::string, std::string>> WorkingDirectories(
      const std::vector<std::string>& session_ids);

  // Flow control (no error; unknown sessions are ignored).
  void AttachView(const std::string& session_id);
  void AckOutput(const std::string& session_id, int64_t bytes);
  void DetachView(const std::string& session_id);

  core::Status RecordCommand(const std::string& session_id, const std::string& host_id,
                             const std::string& command);
  core::Result<std::vector<store::CommandHistoryItem>> GetCommandHistory(
      const std::string& session_id);
  core::Status ClearCommandHistory(const std::string& session_id);
  core::Result<std::vector<store::CommandPreset>> ListCommandPresets();
  core::Status AddCommandPreset(const std::string& name, const std::string& command,
                                const std::string& category);
  core::Status DeleteCommandPreset(const std::string& id);

 private:
  connection::Manager& m_;
  recording::Recorder* recorder_;
};

}  // namespace bindings
