#pragma once
// TerminalBind: input, resizing and the active tab (session manager), flow control of the
// terminal views, and the command history and presets (store).
#include <cstdint>
#include <string>
#include <vector>

#include "bridge/registry.h"
#include "connection/session_manager.h"
#include "store/command_history.h"
#include "store/command_preset.h"

namespace bindings {

class TerminalBind {
 public:
  explicit TerminalBind(connection::Manager& manager);

  // Registers every operation as "TerminalBind.<Operation>".
  void Register(bridge::Registry& r);

  core::Status SendInput(const std::string& session_id, const std::string& data);
  core::Status ResizeTerminal(const std::string& session_id, int cols, int rows);
  void SetActiveSession(const std::string& session_id);
  // What a view needs to show the session from scratch (see connection::SessionSnapshot).
  core::Result<connection::SessionSnapshot> Snapshot(const std::string& session_id);
  // The local shell runs a program in the foreground (closing the tab would end it).
  bool IsBusy(const std::string& session_id);

  // Flow control (no error; unknown sessions are ignored).
  void AttachView(const std::string& session_id);
  void AckOutput(const std::string& session_id, int64_t bytes);
  void DetachView(const std::string& session_id);

  core::Status RecordCommand(const std::string& session_id, const std::string& host_id,
                             const std::string& command);
  core::Result<std::vector<store::CommandHistoryItem>> GetCommandHistory(const std::string& session_id);
  core::Status ClearCommandHistory(const std::string& session_id);
  core::Result<std::vector<store::CommandPreset>> ListCommandPresets();
  core::Status AddCommandPreset(const std::string& name, const std::string& command,
                                const std::string& category);
  core::Status DeleteCommandPreset(const std::string& id);

 private:
  connection::Manager& m_;
};

}  // namespace bindings
