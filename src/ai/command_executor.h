#pragma once
// How the assistant runs commands in sessions: in the background or typed into the visible
// terminal. The engine holds this interface; SessionCommandExecutor runs on the session
// manager, tests may put a scripted one in its place.
#include <string>
#include <string_view>

#include "connection/command_exec.h"
#include "core/context.h"

namespace connection {
class Manager;
}

namespace ai {

class CommandExecutor {
 public:
  virtual ~CommandExecutor() = default;
  // Output and error of a background run (see connection::Manager::ExecuteCommand).
  virtual connection::ExecResult ExecuteCommand(const core::Context& ctx,
                                                const std::string& host_id,
                                                const std::string& session_id,
                                                const std::string& command) = 0;
  // Output, prompt flag and error of a run typed into the session's terminal (see
  // connection::Manager::ExecuteCommandInPTY).
  virtual connection::ExecResult ExecuteCommandInPTY(const core::Context& ctx,
                                                     const std::string& host_id,
                                                     const std::string& session_id,
                                                     const std::string& command) = 0;
};

// The refusal of a visible run while an outside agent's command holds the session's terminal.
inline constexpr std::string_view kSessionLockedByAgent = connection::kHeldByAgentText;

// Visible runs are refused while the session is locked for an outside agent's command.
class SessionCommandExecutor final : public CommandExecutor {
 public:
  explicit SessionCommandExecutor(connection::Manager& sessions) : sessions_(sessions) {}
  connection::ExecResult ExecuteCommand(const core::Context& ctx, const std::string& host_id,
                                        const std::string& session_id,
                                        const std::string& command) override;
  connection::ExecResult ExecuteCommandInPTY(const core::Context& ctx, const std::string& host_id,
                                             const std::string& session_id,
                                             const std::string& command) override;

 private:
  connection::Manager& sessions_;
};

}  // namespace ai
