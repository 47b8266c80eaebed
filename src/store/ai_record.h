#pragma once
// Records of the AI assistant: model configurations (ai_configs), conversations
// (ai_conversations) with their messages (ai_messages) and the log of AI requests
// (ai_call_log). One field per column; the JSON keys are what the page receives.
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

#include "core/time_text.h"

namespace store {

struct AiConfig {
  std::string id;
  std::string provider;
  std::string base_url;
  // The API key as a vault envelope, or empty. Never part of any JSON form, never logged.
  std::string api_key_enc;
  std::string model;
  double temperature = 0;
  int64_t max_tokens = 0;
  bool is_default = false;
  bool sanitize = true;
  core::SysTime updated_at{};
};
// Keys: id, provider, baseUrl, model, temperature, maxTokens, isDefault, sanitize, updatedAt.
// The key (envelope or not) is neither written nor read.
void to_json(nlohmann::json& j, const AiConfig& v);
void from_json(const nlohmann::json& j, AiConfig& v);

struct AiConversation {
  std::string id;
  std::string host_id;  // the saved host it belongs to; empty for none
  std::string title;
  core::SysTime created_at{};
  core::SysTime updated_at{};
};
// Keys: id, hostId, title, createdAt, updatedAt.
void to_json(nlohmann::json& j, const AiConversation& v);
void from_json(const nlohmann::json& j, AiConversation& v);

struct AiConvMessage {
  std::string id;
  std::string conversation_id;
  std::string role;
  std::string content;
  std::string meta;  // JSON object text kept for the page ("{}" when none; old rows: empty)
  core::SysTime created_at{};
};
// Keys: id, conversationId, role, content, meta, createdAt.
void to_json(nlohmann::json& j, const AiConvMessage& v);
void from_json(const nlohmann::json& j, AiConvMessage& v);

struct AiCallLog {
  std::string id;
  std::string session_id;
  std::string host_id;
  std::string kind;
  std::string prompt_digest;
  std::string result_command;
  std::string risk_level;
  bool executed = false;
  std::string model;
  core::SysTime created_at{};
};
// Keys: id, sessionId, hostId, kind, promptDigest, resultCommand, riskLevel, executed, model,
// createdAt.
void to_json(nlohmann::json& j, const AiCallLog& v);
void from_json(const nlohmann::json& j, AiCallLog& v);

}  // namespace store
