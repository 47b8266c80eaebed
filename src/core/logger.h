#pragma once
// The process-wide structured logger: JSON lines ({"time","level","msg",attrs...}) to the log
// file, rotated by size (velmora.log, then velmora.log.1 ... .N-1, the oldest dropped), at Info
// and above unless VELMORA_LOG_LEVEL lowers or raises it. Nothing of the logger goes to
// standard output: that stream carries only the start-up lines of the program. When the file
// cannot be opened, key=value text lines go to standard error, at Info and above. Created
// once; safe for concurrent use.
// Never pass typed input, passwords, keys, tokens or decrypted secrets: log lengths instead.
// Per-chunk and per-keystroke traces are Debug records: they cost nothing at the default level.
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace core {

enum class Level { kDebug = -4, kInfo = 0, kWarn = 4, kError = 8 };

using Attrs = std::vector<std::pair<std::string, nlohmann::json>>;

// "debug", "info", "warn"/"warning", "error" in any case; none for anything else.
std::optional<Level> ParseLevel(std::string_view text);

struct LogOptions {
  Level min_level = Level::kInfo;
  // A record that would take the current file past this size starts a new file first.
  uint64_t max_file_bytes = 4u << 20;
  // Files kept, the current one included (velmora.log, .1, .2, .3).
  int max_files = 4;
};

// The options of the process-wide logger: the defaults, with the level taken from
// level_text (the value of VELMORA_LOG_LEVEL) when it names one.
LogOptions LogOptionsFor(const char* level_text);

class Logger {
 public:
  // Stream form, for tests and tools: records go to file (owned, JSON, from Debug) and to out
  // (not owned) when given; with file null, text lines to out only, from Info.
  explicit Logger(FILE* file, FILE* out = nullptr);
  // The rotating file at path. When it cannot be opened, text lines go to fallback (not owned;
  // standard error unless given) from Info.
  Logger(std::string path, const LogOptions& opts, FILE* fallback = stderr);
  ~Logger();
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  void Log(Level level, std::string_view msg, const Attrs& attrs = {});
  void Debug(std::string_view msg, const Attrs& attrs = {}) { Log(Level::kDebug, msg, attrs); }
  void Info(std::string_view msg, const Attrs& attrs = {}) { Log(Level::kInfo, msg, attrs); }
  void Warn(std::string_view msg, const Attrs& attrs = {}) { Log(Level::kWarn, msg, attrs); }
  void Error(std::string_view msg, const Attrs& attrs = {}) { Log(Level::kError, msg, attrs); }

  bool Enabled(Level level) const { return level >= min_level_; }
  bool JsonMode() const { return json_; }

  // Renders one record (no trailing newline) in the logger's current form.
  std::string Format(Level level, std::string_view msg, const Attrs& attrs) const;

 private:
  // Shifts velmora.log -> .1 -> .2 ... and opens a fresh velmora.log. Called with mu_ held.
  void RotateLocked();

  FILE* file_ = nullptr;  // stream form
  FILE* out_ = nullptr;   // stream form's second sink, or the fallback
  std::string path_;      // rotating form
  int fd_ = -1;           // rotating form's current file
  LogOptions opts_;
  bool json_ = false;
  Level min_level_ = Level::kInfo;
  std::mutex mu_;      // guards fd_, size_ and the writes: each record whole, in one file
  uint64_t size_ = 0;  // bytes in the current rotating file
};

// The process-wide logger, created on the first call from the log directory's velmora.log
// (append-only, 0600, rotated at 4 MiB, four files kept; level from VELMORA_LOG_LEVEL);
// every later call returns the same one.
Logger& NewLogger();

const char* LevelName(Level level);

}  // namespace core
