/*
 * Adapts the database store to the AI engine's store interface: each method forwards to the
 * matching store function, and the two config lookups turn the found record into a model config,
 * passing a lookup error through unchanged. The call log id the store returns goes back to the
 * engine as is.
 */
#include "app/ai_wiring.h"

#include "store/ai_repo.h"
#include "store/settings_repo.h"

namespace app {

namespace {

// Copies nine fields one by one; any ModelConfig field not listed here keeps its default.
ai::ModelConfig FromRecord(const store::AiConfig& c) {
  ai::ModelConfig m;
  m.id = c.id;
  m.provider = c.provider;
  m.base_url = c.base_url;
  m.api_key_enc = c.api_key_enc;
  m.model = c.model;
  m.temperature = c.temperature;
  m.max_tokens = c.max_tokens;
  m.is_default = c.is_default;
  m.sanitize = c.sanitize;
  return m;
}

}  // namespace

core::Result<ai::ModelConfig> dbAiEngineStore::GetAiConfigByID(const std::string& id) {
  auto c = store::GetAiConfigByID(id);
  if (!c) return std::unexpected(c.error());
  return FromRecord(*c);
}

core::Result<ai::ModelConfig> dbAiEngineStore::GetDefaultAiConfig() {
  auto c = store::GetDefaultAiConfig();
  if (!c) return std::unexpected(c.error());
  return FromRecord(*c);
}

// The entry's command and risk map to differently named columns; row fields not set here keep
// their defaults.
std::string dbAiEngineStore::InsertAiCallLog(const ai::CallLogEntry& e) {
  store::AiCallLog row;
  row.session_id = e.session_id;
  row.host_id = e.host_id;
  row.kind = e.kind;
  row.result_command = e.command;
  row.risk_level = e.risk;
  row.model = e.model;
  return store::InsertAiCallLog(row);
}

core::Status dbAiEngineStore::MarkAiCommandExecuted(const std::string& id) {
  return store::MarkAiCommandExecuted(id);
}

core::Result<std::string> dbAiEngineStore::GetSetting(const std::string& key) {
  return store::GetSetting(key);
}

}  // namespace app
