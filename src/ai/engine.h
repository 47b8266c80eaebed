#pragma once
// The AI engine: one agent turn (Chat) that streams the model's answer to the page, runs the
// command blocks it contains in the user's session (asking first for high and critical ones),
// feeds their output back and goes on for several rounds; the one-shot tasks (natural
// language to command, diagnosis, explanation, log analysis); and what they share: choosing
// and decrypting the model configuration, the cancel registry, the consent registry, the
// execution mode and the call log.
//
// A turn ends in one of these ways (each marked "End:" in engine.cpp):
//   - the host's AI policy refused, before any event;
//   - a model request failed or was cancelled (phase "error", "AI 调用失败: ...");
//   - it was cancelled while waiting for consent or a PTY switch (phase "error", the
//     context's error);
//   - the model answered without a command block (phase "done");
//   - all rounds ran commands and the final request answered (phase "done").
// Shutdown cancels every running turn and ends every wait.
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "ai/chat_client.h"
#include "ai/command_executor.h"
#include "ai/host_policy.h"
#include "ai/prompts.h"
#include "ai/risk.h"
#include "bridge/emitter.h"
#include "core/channel.h"
#include "core/context.h"
#include "core/error.h"
#include "vault/vault.h"

namespace ai {

// A stored model configuration as the engine reads it. api_key_enc is the vault envelope.
struct ModelConfig {
  std::string id;
  std::string provider;
  std::string base_url;
  std::string api_key_enc;
  std::string model;
  double temperature = 0;
  int64_t max_tokens = 0;
  bool is_default = false;
  bool sanitize = true;
};

// One call-log row as the engine writes it.
struct CallLogEntry {
  std::string session_id;
  std::string host_id;
  std::string kind;
  std::string command;
  std::string risk;
  std::string model;
};

// What the engine needs of the stored records and settings; app/ provides it.
class EngineStore {
 public:
  virtual ~EngineStore() = default;
  virtual core::Result<ModelConfig> GetAiConfigByID(const std::string& id) = 0;
  virtual core::Result<ModelConfig> GetDefaultAiConfig() = 0;
  // The new row's id (also when the insert failed).
  virtual std::string InsertAiCallLog(const CallLogEntry& e) = 0;
  virtual core::Status MarkAiCommandExecuted(const std::string& id) = 0;
  // A settings value; an error when missing or unreadable.
  virtual core::Result<std::string> GetSetting(const std::string& key) = 0;
};

struct ChatResult {
  std::string response;
  std::string model;
};
void to_json(nlohmann::json& j, const ChatResult& r);

struct CommandResult {
  std::string command;
  std::string explanation;
  std::string model;
  std::string risk;
  std::string risk_reason;
  std::string normalized;  // the command as the rating read it, when that differs from it
  std::string log_id;
};
void to_json(nlohmann::json& j, const CommandResult& r);

struct DiagnosisResult {
  std::string analysis;
  std::optional<std::vector<std::string>> suggested_commands;  // null when none
  std::vector<std::string> risks;
  std::string severity;
  std::string model;
  std::string log_id;
};
void to_json(nlohmann::json& j, const DiagnosisResult& r);

struct ExplainResult {
  std::string explanation;
  std::string model;
};
void to_json(nlohmann::json& j, const ExplainResult& r);

class Engine {
 public:
  struct Deps {
    const Client* client = nullptr;       // required
    const vault::Vault* vault = nullptr;  // required
    EngineStore* store = nullptr;         // required
    HostPolicyReader* policy = nullptr;   // required
    CommandExecutor* executor = nullptr;  // absent: commands fail
    bridge::Emitter* emitter = nullptr;   // absent: no events
  };
  // The limits of a wait for the user's answer and of the texts passed on.
  struct Limits {
    std::chrono::milliseconds consent_wait{std::chrono::seconds(300)};
    size_t max_command_bytes = 64 * 1024;  // a longer command block is not run
  };

  static constexpr int kDefaultRounds = 10;
  static constexpr int kMaxRounds = 50;
  static constexpr int64_t kMaxCommandOutput = 200000;
  // Where the built-in local model server listens.
  static constexpr const char* kFallbackBaseUrl = "http://127.0.0.1:11434";

  explicit Engine(Deps deps);
  Engine(Deps deps, Limits limits);
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  core::Result<ChatResult> Chat(const core::Context& ctx, const std::vector<Message>& messages,
                                const std::string& host_description, const std::string& host_id,
                                const std::string& session_id, const std::string& config_id,
                                const std::string& stream_id);
  core::Result<CommandResult> NaturalLanguageToCommand(
      const core::Context& ctx, const std::string& request, const std::string& host_description,
      const std::string& host_id, const std::string& session_id, const std::string& stream_id);
  core::Result<DiagnosisResult> DiagnoseError(
      const core::Context& ctx, const std::string& error_text, const std::string& host_description,
      const std::string& host_id, const std::string& session_id, const std::string& stream_id);
  core::Result<ExplainResult> ExplainCommand(const core::Context& ctx, const std::string& command);
  core::Result<DiagnosisResult> AnalyzeLog(const core::Context& ctx, const std::string& log_text,
                                           const std::string& host_description,
                                           const std::string& host_id);

  // Cancels the request registered under key: the turn's own stream id, or the session id
  // it was started with (the most recent request of that session). True when one was.
  bool CancelChat(const std::string& key);
  // Where the assistant's commands run: typed into the visible terminal, or in the background
  // (until a mode is set). The page's texts "pty" and "background" are the bridge's business.
  enum class Exec { kBackground, kPty };
  void SetExecMode(Exec mode);
  Exec ExecMode() const;
  // Never block; an unknown, answered or expired id is ignored.
  void RespondCommandConfirm(const std::string& confirm_id, bool approved);
  void RespondPtySwitch(const std::string& confirm_id, bool approved);

  // The settings, read with their bounds.
  int MaxAgentRounds();
  int64_t MaxCommandOutput();

  // Model configuration choice (never fails: the built-in fallback last).
  ModelConfig GetModelConfig(const std::string& config_id);
  ModelConfig GetDefaultModelConfig();
  static ModelConfig FallbackConfig();

  // Open waits for the user's answer and registered cancellable requests, each counted once
  // however many keys it is registered under (for tests).
  size_t PendingConfirms() const;
  size_t RegisteredCancels() const;

  // Cancels every running request and ends every wait; later requests fail at once.
  void Shutdown();

 private:
  class Registration;

  // The request's cancellable context, registered under each non-empty key.
  std::unique_ptr<Registration> WrapCtx(const core::Context& ctx, std::vector<std::string> keys);
  RequestConfig ToRequest(const ModelConfig& cfg) const;
  core::Result<std::string> StreamCompletion(const core::Context& ctx, const ModelConfig& cfg,
                                             const std::vector<Message>& messages,
                                             const std::string& stream_id);
  core::Status CheckHostPolicy(const std::string& host_id, const ModelConfig& cfg);
  std::string LogCall(const std::string& session_id, const std::string& host_id,
                      const std::string& kind, const std::string& command, const std::string& risk,
                      const std::string& model);

  // Waits for the user's answer. nullopt-with-error when the turn ended while waiting.
  core::Result<bool> RequestConfirm(const core::Context& ctx, const std::string& stream_id,
                                    const std::string& command, const RiskResult& risk, int round,
                                    int max_rounds);
  core::Result<bool> RequestPtySwitch(const core::Context& ctx, const std::string& stream_id,
                                      const std::string& command, int round, int max_rounds);
  // A fresh id for a question to the user (distinct even within one nanosecond).
  std::string NewConfirmId(const std::string& stream_id);
  core::Result<bool> AwaitAnswer(const core::Context& ctx, const std::string& confirm_id,
                                 const std::shared_ptr<core::Channel<bool>>& slot, bool* timed_out);
  connection::ExecResult ExecuteCommand(const core::Context& ctx, const std::string& host_id,
                                        const std::string& session_id, const std::string& command);

  void EmitRound(const std::string& stream_id, int round, int max_rounds, const char* phase);
  void EmitDelta(const std::string& stream_id, std::string_view text);
  void EmitExec(const std::string& stream_id, const std::string& session_id,
                const std::string& host_id, const std::string& command, const std::string& output,
                const std::string& error, bool done);

  Deps deps_;
  Limits limits_;
  PromptManager prompts_;
  // Ends at Shutdown; every request's context ends with it.
  core::Context root_;

  mutable std::shared_mutex exec_mode_mu_;  // guards exec_mode_
  Exec exec_mode_ = Exec::kBackground;

  mutable std::mutex confirms_mu_;  // guards confirms_
  std::map<std::string, std::shared_ptr<core::Channel<bool>>> confirms_;

  struct CancelEntry {
    uint64_t serial;
    core::Context ctx;
  };
  mutable std::mutex cancels_mu_;  // guards cancels_ and next_serial_
  std::map<std::string, CancelEntry> cancels_;
  uint64_t next_serial_ = 1;
  std::atomic<int64_t> last_confirm_nanos_{0};
};

}  // namespace ai
