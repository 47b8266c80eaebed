/*
 * Converts the four AI record structs to and from the JSON objects the page exchanges. Each struct
 * has one to_json/from_json pair, which nlohmann::json finds by argument-dependent lookup in
 * namespace store. Times go through TimeJson and TimeFrom, and plain fields go through Get.
 */
#include "store/ai_record.h"

#include "store/json_fields.h"

namespace store {

using json_fields::Get;
using json_fields::TimeFrom;
using json_fields::TimeJson;

void to_json(nlohmann::json& j, const AiConfig& v) {
  j = nlohmann::json{{"id", v.id},
                     {"provider", v.provider},
                     {"baseUrl", v.base_url},
                     {"model", v.model},
                     {"temperature", v.temperature},
                     {"maxTokens", v.max_tokens},
                     {"isDefault", v.is_default},
                     {"sanitize", v.sanitize},
                     // Whether a key is stored; the key itself never has a JSON form.
                     {"hasApiKey", !v.api_key_enc.empty()},
                     {"updatedAt", TimeJson(v.updated_at)}};
}

// No key is read, so api_key_enc keeps whatever the target held before. Filling a fresh AiConfig
// from page JSON therefore leaves it empty, and passing that to SaveAiConfig writes an empty
// envelope.
void from_json(const nlohmann::json& j, AiConfig& v) {
  Get(j, "id", v.id);
  Get(j, "provider", v.provider);
  Get(j, "baseUrl", v.base_url);
  Get(j, "model", v.model);
  Get(j, "temperature", v.temperature);
  Get(j, "maxTokens", v.max_tokens);
  Get(j, "isDefault", v.is_default);
  Get(j, "sanitize", v.sanitize);
  v.updated_at = TimeFrom(j, "updatedAt");
}

void to_json(nlohmann::json& j, const AiConversation& v) {
  j = nlohmann::json{{"id", v.id},
                     {"hostId", v.host_id},
                     {"title", v.title},
                     {"createdAt", TimeJson(v.created_at)},
                     {"updatedAt", TimeJson(v.updated_at)}};
}

void from_json(const nlohmann::json& j, AiConversation& v) {
  Get(j, "id", v.id);
  Get(j, "hostId", v.host_id);
  Get(j, "title", v.title);
  v.created_at = TimeFrom(j, "createdAt");
  v.updated_at = TimeFrom(j, "updatedAt");
}

// meta is emitted as a JSON string holding the object text, not as a nested object, so a stored
// "{}" reaches the page as the string "{}".
void to_json(nlohmann::json& j, const AiConvMessage& v) {
  j = nlohmann::json{{"id", v.id},     {"conversationId", v.conversation_id},
                     {"role", v.role}, {"content", v.content},
                     {"meta", v.meta}, {"createdAt", TimeJson(v.created_at)}};
}

// The meta string is copied as is; its text is not parsed or checked here.
void from_json(const nlohmann::json& j, AiConvMessage& v) {
  Get(j, "id", v.id);
  Get(j, "conversationId", v.conversation_id);
  Get(j, "role", v.role);
  Get(j, "content", v.content);
  Get(j, "meta", v.meta);
  v.created_at = TimeFrom(j, "createdAt");
}

void to_json(nlohmann::json& j, const AiCallLog& v) {
  j = nlohmann::json{{"id", v.id},
                     {"sessionId", v.session_id},
                     {"hostId", v.host_id},
                     {"kind", v.kind},
                     {"promptDigest", v.prompt_digest},
                     {"resultCommand", v.result_command},
                     {"riskLevel", v.risk_level},
                     {"executed", v.executed},
                     {"model", v.model},
                     {"createdAt", TimeJson(v.created_at)}};
}

// Every field of the log entry is read back, id and createdAt included, mirroring to_json key for
// key.
void from_json(const nlohmann::json& j, AiCallLog& v) {
  Get(j, "id", v.id);
  Get(j, "sessionId", v.session_id);
  Get(j, "hostId", v.host_id);
  Get(j, "kind", v.kind);
  Get(j, "promptDigest", v.prompt_digest);
  Get(j, "resultCommand", v.result_command);
  Get(j, "riskLevel", v.risk_level);
  Get(j, "executed", v.executed);
  Get(j, "model", v.model);
  v.created_at = TimeFrom(j, "createdAt");
}

}  // namespace store
