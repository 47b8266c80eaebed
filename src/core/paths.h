#pragma once
// Data-directory and log-directory rules. The pure forms take the inputs explicitly so the
// rules can be checked without touching the real environment.
#include <optional>
#include <string>

namespace core {

// The user's home directory: $HOME, else the password database; empty when unknown.
std::optional<std::string> HomeDir();

// VELMORA_DATA_DIR when non-empty (not created), else home/.velmora (created 0700),
// else ./velmora_data (not created).
std::string GetDataDir();
std::string DataDirFor(const std::optional<std::string>& env_override,
                       const std::optional<std::string>& home, bool create);

// home/.velmora/logs (created 0700), else ./logs (not created). Never follows the override.
std::string GetLogDir();
std::string LogDirFor(const std::optional<std::string>& home, bool create);

// Joins with exactly one separator.
std::string JoinPath(const std::string& a, const std::string& b);

}  // namespace core
