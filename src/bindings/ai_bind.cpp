/*
 * Serves the assistant to the page as bound AiBind.* calls. The five model-backed calls first pass
 * Guard, which reads the enabled setting, and then go to the engine with the bridge's call
 * context. Configuration, history and conversation calls go straight to the store. The
 * conversation calls log sizes and errors but never content. The round and output limits are
 * clamped before they are stored, while their getters ask the engine. A new API key is encrypted
 * through the vault before its configuration row is saved, and the bound wrapper wipes the plain
 * key afterwards.
 */
#include "bindings/ai_bind.h"

#include <algorithm>

#include "core/secret.h"
#include "store/database.h"
#include "store/settings_repo.h"

namespace bindings {

using json = nlohmann::json;

// Missing fields take defaults: zero temperature and tokens, not default, and redaction on. A
// non-object throws, and nlohmann's value() also throws when a present field has the wrong type.
void from_json(const json& j, AiConfigInput& v) {
  if (!j.is_object()) throw std::invalid_argument("not an object");
  v.id = j.value("id", std::string());
  v.provider = j.value("provider", std::string());
  v.base_url = j.value("baseUrl", std::string());
  v.api_key = j.value("apiKey", std::string());
  v.model = j.value("model", std::string());
  v.temperature = j.value("temperature", 0.0);
  v.max_tokens = j.value("maxTokens", int64_t{0});
  v.is_default = j.value("isDefault", false);
  v.sanitize = j.value("sanitize", true);
}

namespace {

// Keys in the settings store. Their values are decimal text, and ai_enabled holds "1" or "0".
constexpr const char* kEnabledKey = "ai_enabled";
constexpr const char* kRoundsKey = "ai_max_agent_rounds";
constexpr const char* kOutputKey = "ai_max_command_output";

// Success reads "<nil>", so every log entry carries an err field.
std::string ErrText(const core::Status& st) { return st ? "<nil>" : st.error().Message(); }
template <typename T>
std::string ErrText(const core::Result<T>& r) {
  return r ? "<nil>" : r.error().Message();
}

}  // namespace

core::Status AiBind::Guard() {
  auto v = store::GetSetting(kEnabledKey);
  // Only an explicit "0" disables the assistant; a missing setting or a failed read leaves it on.
  if (v && *v == "0") return core::Fail(kDisabledText);
  return core::Ok();
}

core::Result<ai::ChatResult> AiBind::Chat(const std::vector<ai::Message>& messages,
                                          const std::string& host_description,
                                          const std::string& host_id, const std::string& session_id,
                                          const std::string& config_id,
                                          const std::string& stream_id) {
  // Only these five engine-backed calls check Guard. CancelChat and both confirmation responses
  // reach the engine even when the assistant is switched off.
  if (auto g = Guard(); !g) return std::unexpected(g.error());
  return engine_.Chat(bridge::CurrentCallContext(), messages, host_description, host_id, session_id,
                      config_id, stream_id);
}

core::Result<ai::CommandResult> AiBind::NaturalLanguageToCommand(
    const std::string& request, const std::string& host_description, const std::string& host_id,
    const std::string& session_id, const std::string& stream_id) {
  if (auto g = Guard(); !g) return std::unexpected(g.error());
  return engine_.NaturalLanguageToCommand(bridge::CurrentCallContext(), request, host_description,
                                          host_id, session_id, stream_id);
}

core::Result<ai::DiagnosisResult> AiBind::DiagnoseError(const std::string& error_text,
                                                        const std::string& host_description,
                                                        const std::string& host_id,
                                                        const std::string& session_id,
                                                        const std::string& stream_id) {
  if (auto g = Guard(); !g) return std::unexpected(g.error());
  return engine_.DiagnoseError(bridge::CurrentCallContext(), error_text, host_description, host_id,
                               session_id, stream_id);
}

core::Result<ai::ExplainResult> AiBind::ExplainCommand(const std::string& command) {
  if (auto g = Guard(); !g) return std::unexpected(g.error());
  return engine_.ExplainCommand(bridge::CurrentCallContext(), command);
}

core::Result<ai::DiagnosisResult> AiBind::AnalyzeLog(const std::string& log_text,
                                                     const std::string& host_description,
                                                     const std::string& host_id) {
  if (auto g = Guard(); !g) return std::unexpected(g.error());
  return engine_.AnalyzeLog(bridge::CurrentCallContext(), log_text, host_description, host_id);
}

core::Status AiBind::MarkAiCommandExecuted(const std::string& id) {
  // Not guarded: history, configurations and conversations stay usable with the assistant off.
  return store::MarkAiCommandExecuted(id);
}

core::Result<std::vector<store::AiCallLog>> AiBind::ListAiCallLogs(int64_t limit) {
  return store::ListAiCallLogs(limit);
}

core::Result<std::vector<store::AiConfig>> AiBind::ListAiConfigs() {
  return store::ListAiConfigs();
}

core::Result<std::string> AiBind::SaveAiConfig(const AiConfigInput& in) {
  store::AiConfig cfg;
  cfg.id = in.id;
  cfg.provider = in.provider;
  cfg.base_url = in.base_url;
  cfg.model = in.model;
  cfg.temperature = in.temperature;
  cfg.max_tokens = in.max_tokens;
  cfg.is_default = in.is_default;
  // Redaction can be switched off only for a local model server.
  cfg.sanitize = in.provider == "ollama" ? in.sanitize : true;
  if (in.api_key.empty()) {
    // An empty key keeps the stored one. When the stored configuration cannot be read, the
    // save is refused: going on would drop its key without a word.
    if (!in.id.empty()) {
      auto old = store::GetAiConfigByID(in.id);
      if (!old) return core::FailWrap(kKeepKeyFailedText, old.error());
      // Only the encrypted key is carried over; every other field comes from the input.
      cfg.api_key_enc = old->api_key_enc;
    }
    // Nothing is encrypted on this path, so the vault is not touched and the store's id is
    // returned directly.
    return store::SaveAiConfig(cfg);
  }
  std::string id;
  // Encryption and the save both run inside WithKey, so the sealer is used only within the
  // callback. id is filled there and returned only when the whole callback succeeded.
  auto st = vault_.WithKey([&](const vault::Vault::Sealer& sealer) -> core::Status {
    auto enc = sealer.Encrypt(in.api_key);
    if (!enc) return core::FailWrap("加密 API Key 失败", enc.error());
    cfg.api_key_enc = std::move(*enc);
    auto saved = store::SaveAiConfig(cfg);
    if (!saved) return std::unexpected(saved.error());
    id = std::move(*saved);
    return core::Ok();
  });
  if (!st) return std::unexpected(st.error());
  return id;
}

core::Status AiBind::DeleteAiConfig(const std::string& id) { return store::DeleteAiConfig(id); }

core::Result<std::vector<store::AiConversation>> AiBind::ListAiConversations(
    const std::string& host_id) {
  auto r = store::ListAiConversations(host_id);
  // A failed read logs a count of 0 next to its error text.
  log_.Info("ai.list_conversations",
            {{"host_id", host_id}, {"count", r ? r->size() : 0}, {"err", ErrText(r)}});
  return r;
}

core::Result<std::string> AiBind::CreateAiConversation(const std::string& host_id,
                                                       const std::string& title) {
  auto r = store::CreateAiConversation(host_id, title);
  // Only the title's length is logged, never the title itself.
  log_.Info("ai.create_conversation", {{"host_id", host_id},
                                       {"title_len", title.size()},
                                       {"id", r ? *r : std::string()},
                                       {"err", ErrText(r)}});
  return r;
}

core::Status AiBind::DeleteAiConversation(const std::string& id) {
  auto r = store::DeleteAiConversation(id);
  log_.Info("ai.delete_conversation", {{"id", id}, {"err", ErrText(r)}});
  return r;
}

core::Result<std::vector<store::AiConvMessage>> AiBind::ListAiMessages(
    const std::string& conversation_id) {
  auto r = store::ListAiMessages(conversation_id);
  log_.Info(
      "ai.list_messages",
      {{"conversation_id", conversation_id}, {"count", r ? r->size() : 0}, {"err", ErrText(r)}});
  return r;
}

core::Status AiBind::AppendAiMessage(const std::string& conversation_id, const std::string& role,
                                     const std::string& content, const std::string& meta) {
  // An empty meta is stored as "{}", while the log still records the length the caller sent, which
  // is 0.
  auto r = store::AppendAiMessage(conversation_id, role, content, meta.empty() ? "{}" : meta);
  log_.Info("ai.append_message", {{"conversation_id", conversation_id},
                                  {"role", role},
                                  {"content_len", content.size()},
                                  {"meta_len", meta.size()},
                                  {"err", ErrText(r)}});
  return r;
}

core::Status AiBind::SetAiEnabled(bool on) {
  return store::SetSetting(kEnabledKey, on ? "1" : "0");
}

bool AiBind::GetAiEnabled() {
  auto v = store::GetSetting(kEnabledKey);
  // Same rule as Guard: the assistant is on unless the setting reads exactly "0".
  return !(v && *v == "0");
}

std::string AiBind::GetExecMode() {
  // Every mode other than kPty reports as "background".
  return engine_.ExecMode() == ai::Engine::Exec::kPty ? "pty" : "background";
}

int64_t AiBind::GetAiMaxAgentRounds() { return engine_.MaxAgentRounds(); }
core::Status AiBind::SetAiMaxAgentRounds(int64_t n) {
  // Clamped into 1..kMaxRounds, so a request of 0 is stored as 1. The getter above returns the
  // engine's value, not this stored text.
  n = std::clamp<int64_t>(n, 1, ai::Engine::kMaxRounds);
  return store::SetSetting(kRoundsKey, std::to_string(n));
}

int64_t AiBind::GetAiMaxCommandOutput() { return engine_.MaxCommandOutput(); }
core::Status AiBind::SetAiMaxCommandOutput(int64_t n) {
  // Unlike rounds, 0 is allowed here; anything above kMaxCommandOutput is stored as the maximum.
  n = std::clamp<int64_t>(n, 0, ai::Engine::kMaxCommandOutput);
  return store::SetSetting(kOutputKey, std::to_string(n));
}

void AiBind::Register(bridge::Registry& r) {
  // Arguments are taken by position, so the page must send them in the order these lambdas list
  // them.
  r.Add("AiBind.AnalyzeLog", [this](std::string log, std::string desc, std::string host) {
    return AnalyzeLog(log, desc, host);
  });
  r.Add("AiBind.AppendAiMessage",
        [this](std::string conv, std::string role, std::string content, std::string meta) {
          return AppendAiMessage(conv, role, content, meta);
        });
  // Cancelling is unguarded, so a running chat can be stopped after the assistant is switched off.
  r.Add("AiBind.CancelChat", [this](std::string key) { return engine_.CancelChat(key); });
  r.Add("AiBind.Chat", [this](std::vector<ai::Message> msgs, std::string desc, std::string host,
                              std::string session, std::string config, std::string stream) {
    return Chat(msgs, desc, host, session, config, stream);
  });
  r.Add("AiBind.CreateAiConversation",
        [this](std::string host, std::string title) { return CreateAiConversation(host, title); });
  r.Add("AiBind.DeleteAiConfig", [this](std::string id) { return DeleteAiConfig(id); });
  r.Add("AiBind.DeleteAiConversation", [this](std::string id) { return DeleteAiConversation(id); });
  r.Add("AiBind.DiagnoseError",
        [this](std::string err, std::string desc, std::string host, std::string session,
               std::string stream) { return DiagnoseError(err, desc, host, session, stream); });
  r.Add("AiBind.ExplainCommand", [this](std::string cmd) { return ExplainCommand(cmd); });
  r.Add("AiBind.GetAiEnabled", [this]() { return GetAiEnabled(); });
  r.Add("AiBind.GetExecMode", [this]() { return GetExecMode(); });
  r.Add("AiBind.GetAiMaxAgentRounds", [this]() { return GetAiMaxAgentRounds(); });
  r.Add("AiBind.GetAiMaxCommandOutput", [this]() { return GetAiMaxCommandOutput(); });
  r.Add("AiBind.ListAiCallLogs", [this](int64_t limit) { return ListAiCallLogs(limit); });
  r.Add("AiBind.ListAiConfigs", [this]() { return ListAiConfigs(); });
  r.Add("AiBind.ListAiConversations",
        [this](std::string host) { return ListAiConversations(host); });
  r.Add("AiBind.ListAiMessages", [this](std::string conv) { return ListAiMessages(conv); });
  r.Add("AiBind.MarkAiCommandExecuted",
        [this](std::string id) { return MarkAiCommandExecuted(id); });
  r.Add("AiBind.NaturalLanguageToCommand",
        [this](std::string req, std::string desc, std::string host, std::string session,
               std::string stream) {
          return NaturalLanguageToCommand(req, desc, host, session, stream);
        });
  r.Add("AiBind.RespondCommandConfirm",
        [this](std::string id, bool approved) { engine_.RespondCommandConfirm(id, approved); });
  r.Add("AiBind.RespondPtySwitch",
        [this](std::string id, bool approved) { engine_.RespondPtySwitch(id, approved); });
  r.Add("AiBind.SaveAiConfig", [this](AiConfigInput in) {
    auto id = SaveAiConfig(in);
    // The key is wiped whether the save succeeded or not. What is wiped is the lambda's own copy
    // of the input, after SaveAiConfig has finished with it.
    core::SecureWipe(in.api_key);
    return id;
  });
  r.Add("AiBind.SetAiEnabled", [this](bool on) { return SetAiEnabled(on); });
  r.Add("AiBind.SetAiMaxAgentRounds", [this](int64_t n) { return SetAiMaxAgentRounds(n); });
  r.Add("AiBind.SetAiMaxCommandOutput", [this](int64_t n) { return SetAiMaxCommandOutput(n); });
  // "pty" types into the visible terminal; any other text runs in the background.
  r.Add("AiBind.SetExecMode", [this](std::string mode) {
    engine_.SetExecMode(mode == "pty" ? ai::Engine::Exec::kPty : ai::Engine::Exec::kBackground);
  });
}

}  // namespace bindings
