#pragma once
// The process-wide structured logger: JSON lines ({"time","level","msg",attrs...}) to the
// log file and standard output at Debug and above; when the file cannot be opened, key=value
// text lines to standard output only, at Info and above. Created once; safe for concurrent use.
// Never pass typed input, passwords, keys, tokens or decrypted secrets: log lengths instead.
#include <cstdio>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace core {

enum class Level { kDebug = -4, kInfo = 0, kWarn = 4, kError = 8 };

using Attrs = std::vector<std::pair<std::string, nlohmann::json>>;

class Logger {
 public:
  // file may be null (text fallback). Owns the file. out is standard output unless given.
  Logger(FILE* file, FILE* out = stdout);
  ~Logger();
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  void Log(Level level, std::string_view msg, const Attrs& attrs = {});
  void Debug(std::string_view msg, const Attrs& attrs = {}) { Log(Level::kDebug, msg, attrs); }
  void Info(std::string_view msg, const Attrs& attrs = {}) { Log(Level::kInfo, msg, attrs); }
  void Warn(std::string_view msg, const Attrs& attrs = {}) { Log(Level::kWarn, msg, attrs); }
  void Error(std::string_view msg, const Attrs& attrs = {}) { Log(Level::kError, msg, attrs); }

  bool Enabled(Level level) const { return level >= min_level_; }
  bool JsonMode() const { return file_ != nullptr; }

  // Renders one record (no trailing newline) in the logger's current form.
  std::string Format(Level level, std::string_view msg, const Attrs& attrs) const;

 private:
  FILE* file_;
  FILE* out_;
  Level min_level_;
  std::mutex mu_;  // keeps each record whole across the two sinks
};

// The process-wide logger, created on the first call from the log directory's velmora.log
// (append-only, 0600); every later call returns the same one.
Logger& NewLogger();

const char* LevelName(Level level);

}  // namespace core
