#pragma once
// What the AI engine needs of the rest of the program, built over the store, the host table
// and the session manager.
#include <optional>
#include <string>

#include "ai/engine.h"
#include "ai/host_policy.h"
#include "connection/session_manager.h"

namespace app {

// Model configurations, the call log and the settings, from the database.
class dbAiEngineStore final : public ai::EngineStore {
 public:
  core::Result<ai::ModelConfig> GetAiConfigByID(const std::string& id) override;
  core::Result<ai::ModelConfig> GetDefaultAiConfig() override;
  std::string InsertAiCallLog(const ai::CallLogEntry& e) override;
  core::Status MarkAiCommandExecuted(const std::string& id) override;
  core::Result<std::string> GetSetting(const std::string& key) override;
};

// A saved host's AI policy: none when no host has the id, an error when it cannot be read.
class dbHostPolicyReader final : public ai::HostPolicyReader {
 public:
  core::Result<std::optional<std::string>> AiPolicy(const std::string& host_id) override;
};

// Running commands in sessions, through the session manager.
class SessionCommandExecutor final : public ai::CommandExecutor {
 public:
  explicit SessionCommandExecutor(connection::Manager& m) : mgr_(m) {}
  ai::ExecOutcome ExecuteCommand(const core::Context& ctx, const std::string& host_id,
                                 const std::string& session_id,
                                 const std::string& command) override;
  ai::ExecOutcome ExecuteCommandInPTY(const core::Context& ctx, const std::string& host_id,
                                      const std::string& session_id,
                                      const std::string& command) override;

 private:
  connection::Manager& mgr_;
};

// Typing into a session's terminal, through the session manager.
class SessionTerminalInput final : public ai::TerminalInput {
 public:
  explicit SessionTerminalInput(connection::Manager& m) : mgr_(m) {}
  core::Status SendInput(const std::string& session_id, std::string_view data) override;

 private:
  connection::Manager& mgr_;
};

}  // namespace app
