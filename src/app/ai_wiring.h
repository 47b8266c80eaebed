#pragma once
// What the AI engine needs of the rest of the program, built over the store and the host
// table.
#include <optional>
#include <string>

#include "ai/engine.h"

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

}  // namespace app
