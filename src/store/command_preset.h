#pragma once
// Preset commands (table command_presets): 34 built-in ones seeded by the migration, plus
// the user's own.
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.h"

namespace store {

struct CommandPreset {
  std::string id;
  std::string name;
  std::string command;
  std::string category;
  bool builtin = false;
  int64_t sort_order = 0;
};
// Keys: id, name, command, category, builtin, sortOrder.
void to_json(nlohmann::json& j, const CommandPreset& v);
void from_json(const nlohmann::json& j, CommandPreset& v);

// Built-in first, then sort_order, then name.
core::Result<std::vector<CommandPreset>> ListCommandPresets();
// A user preset: new UUID, builtin 0, sort_order 0. Texts are stored as given (the caller
// refuses an empty name or command).
core::Status AddCommandPreset(const std::string& name, const std::string& command,
                              const std::string& category);
// Deletes a user preset; a built-in or unknown id deletes nothing and is no error.
core::Status DeleteCommandPreset(const std::string& id);

}  // namespace store
