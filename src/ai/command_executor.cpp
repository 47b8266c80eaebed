#include "ai/command_executor.h"

#include "connection/session_manager.h"

namespace ai {

connection::ExecResult SessionCommandExecutor::ExecuteCommand(const core::Context& ctx,
                                                              const std::string& host_id,
                                                              const std::string& session_id,
                                                              const std::string& command) {
  return sessions_.ExecuteCommand(ctx, host_id, session_id, command);
}

connection::ExecResult SessionCommandExecutor::ExecuteCommandInPTY(const core::Context& ctx,
                                                                   const std::string& host_id,
                                                                   const std::string& session_id,
                                                                   const std::string& command) {
  // An outside agent's command holds the terminal (it may sit at a sudo prompt): typing now
  // would go into that command, so the manager refuses it, in one step with the write.
  return sessions_.ExecuteCommandInPTY(ctx, host_id, session_id, command,
                                       connection::InputSource::kUser);
}

}  // namespace ai
