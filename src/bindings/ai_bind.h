#pragma once
// AiBind: everything of the assistant the page reaches — the agent chat and the one-shot
// tasks (refused while the assistant is switched off), the answers to its questions, the
// execution mode, model configurations (the API key is stored as a vault envelope and never
// leaves the backend in any form), conversations and their messages, the call log, and the
// assistant's switch and limits.
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "ai/engine.h"
#include "bridge/registry.h"
#include "core/error.h"
#include "core/logger.h"
#include "store/ai_repo.h"
#include "vault/vault.h"

namespace bindings {

// What the configuration form sends; api_key is plain text and is wiped after the call.
struct AiConfigInput {
  std::string id;
  std::string provider;
  std::string base_url;
  std::string api_key;
  std::string model;
  double temperature = 0;
  int64_t max_tokens = 0;
  bool is_default = false;
  bool sanitize = true;
};
void from_json(const nlohmann::json& j, AiConfigInput& v);

class AiBind {
 public:
  // "AI 功能已在设置中关闭"
  static constexpr const char* kDisabledText = "AI 功能已在设置中关闭";
  // A save without a key whose stored configuration could not be read (it would lose the key).
  static constexpr const char* kKeepKeyFailedText =
      "读取已保存的配置失败，未保存（以免丢失已存的 API Key）";

  // engine, v and log must outlive this service.
  AiBind(ai::Engine& engine, vault::Vault& v, core::Logger& log)
      : engine_(engine), vault_(v), log_(log) {}

  core::Result<ai::ChatResult> Chat(const std::vector<ai::Message>& messages,
                                    const std::string& host_description, const std::string& host_id,
                                    const std::string& session_id, const std::string& config_id,
                                    const std::string& stream_id);
  core::Result<ai::CommandResult> NaturalLanguageToCommand(const std::string& request,
                                                           const std::string& host_description,
                                                           const std::string& host_id,
                                                           const std::string& session_id,
                                                           const std::string& stream_id);
  core::Result<ai::DiagnosisResult> DiagnoseError(const std::string& error_text,
                                                  const std::string& host_description,
                                                  const std::string& host_id,
                                                  const std::string& session_id,
                                                  const std::string& stream_id);
  core::Result<ai::ExplainResult> ExplainCommand(const std::string& command);
  core::Result<ai::DiagnosisResult> AnalyzeLog(const std::string& log_text,
                                               const std::string& host_description,
                                               const std::string& host_id);

  core::Status MarkAiCommandExecuted(const std::string& id);
  core::Result<std::vector<store::AiCallLog>> ListAiCallLogs(int64_t limit);

  core::Result<std::vector<store::AiConfig>> ListAiConfigs();
  core::Result<std::string> SaveAiConfig(const AiConfigInput& in);
  core::Status DeleteAiConfig(const std::string& id);

  core::Result<std::vector<store::AiConversation>> ListAiConversations(const std::string& host_id);
  core::Result<std::string> CreateAiConversation(const std::string& host_id,
                                                 const std::string& title);
  core::Status DeleteAiConversation(const std::string& id);
  core::Result<std::vector<store::AiConvMessage>> ListAiMessages(
      const std::string& conversation_id);
  core::Status AppendAiMessage(const std::string& conversation_id, const std::string& role,
                               const std::string& content, const std::string& meta);

  core::Status SetAiEnabled(bool on);
  bool GetAiEnabled();
  // The engine's execution mode, "background" or "pty" (the page reads it at start-up: the
  // mode outlives a reload of the page).
  std::string GetExecMode();
  int64_t GetAiMaxAgentRounds();
  core::Status SetAiMaxAgentRounds(int64_t n);
  int64_t GetAiMaxCommandOutput();
  core::Status SetAiMaxCommandOutput(int64_t n);

  // Registers "AiBind.<Operation>" for every operation above and the engine's answers,
  // cancellation and execution mode.
  void Register(bridge::Registry& r);

 private:
  // The master switch: an error while the assistant is switched off.
  core::Status Guard();

  ai::Engine& engine_;
  vault::Vault& vault_;
  core::Logger& log_;
};

}  // namespace bindings
