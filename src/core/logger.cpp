#include "core/logger.h"

#include <cstdlib>

#include "core/paths.h"
#include "core/time_text.h"
#include "platform/sys_files.h"

namespace core {

const char* LevelName(Level level) {
  switch (level) {
    case Level::kDebug:
      return "DEBUG";
    case Level::kInfo:
      return "INFO";
    case Level::kWarn:
      return "WARN";
    case Level::kError:
      return "ERROR";
  }
  return "INFO";
}

std::optional<Level> ParseLevel(std::string_view text) {
  std::string t;
  for (char c : text) t += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  if (t == "debug") return Level::kDebug;
  if (t == "info") return Level::kInfo;
  if (t == "warn" || t == "warning") return Level::kWarn;
  if (t == "error") return Level::kError;
  return std::nullopt;
}

LogOptions LogOptionsFor(const char* level_text) {
  LogOptions o;
  if (level_text) {
    if (auto l = ParseLevel(level_text)) o.min_level = *l;
  }
  return o;
}

namespace {

namespace sys = platform::sys;

int OpenLogFile(const std::string& path) { return sys::OpenPrivateAppend(path); }

// key=value text in the fallback form: bare when it needs no quoting, else a JSON string.
std::string TextValue(const nlohmann::json& v) {
  std::string s = v.is_string() ? v.get<std::string>() : v.dump();
  bool plain = !s.empty();
  for (unsigned char c : s) {
    if (c <= ' ' || c == '=' || c == '"' || c == 0x7f) {
      plain = false;
      break;
    }
  }
  return plain ? s
               : nlohmann::json(s).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

Logger::Logger(FILE* file, FILE* out)
    : file_(file),
      out_(out),
      json_(file != nullptr),
      min_level_(file ? Level::kDebug : Level::kInfo) {}

Logger::Logger(std::string path, const LogOptions& opts, FILE* fallback)
    : path_(std::move(path)), opts_(opts) {
  if (opts_.max_files < 1) opts_.max_files = 1;
  fd_ = OpenLogFile(path_);
  if (fd_ >= 0) {
    size_ = sys::FileSize(fd_).value_or(0);
    json_ = true;
    min_level_ = opts_.min_level;
  } else {
    out_ = fallback;
    min_level_ = opts_.min_level > Level::kInfo ? opts_.min_level : Level::kInfo;
  }
}

Logger::~Logger() {
  if (file_) fclose(file_);
  sys::Close(fd_);
}

std::string Logger::Format(Level level, std::string_view msg, const Attrs& attrs) const {
  std::string now = Rfc3339Milli(Now());
  if (json_) {
    nlohmann::ordered_json rec;
    rec["time"] = now;
    rec["level"] = LevelName(level);
    rec["msg"] = std::string(msg);
    for (const auto& [k, v] : attrs) rec[k] = v;
    return rec.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  }
  std::string line = "time=" + now + " level=" + LevelName(level) +
                     " msg=" + TextValue(nlohmann::json(std::string(msg)));
  for (const auto& [k, v] : attrs) line += " " + k + "=" + TextValue(v);
  return line;
}

void Logger::RotateLocked() {
  if (opts_.max_files == 1) {
    // Nothing to keep: start the one file over.
    if (sys::Truncate(fd_)) size_ = 0;
    return;
  }
  // The oldest kept file is replaced by the one before it, and so on down to velmora.log.
  // A missing file in the chain is no error.
  for (int i = opts_.max_files - 1; i >= 1; --i) {
    std::string from = i == 1 ? path_ : path_ + "." + std::to_string(i - 1);
    std::string to = path_ + "." + std::to_string(i);
    (void)sys::RenameReplacing(from, to);
  }
  int fd = OpenLogFile(path_);
  if (fd < 0) return;  // keep writing to the renamed file: records are never dropped
  sys::Close(fd_);
  fd_ = fd;
  size_ = 0;
}

void Logger::Log(Level level, std::string_view msg, const Attrs& attrs) {
  if (!Enabled(level)) return;
  std::string line = Format(level, msg, attrs);
  line += '\n';
  std::lock_guard lk(mu_);
  if (fd_ >= 0) {
    if (size_ > 0 && size_ + line.size() > opts_.max_file_bytes) RotateLocked();
    (void)sys::WriteAll(fd_, line);  // a full disk loses the record rather than the program
    size_ += line.size();
  }
  if (file_) {
    fwrite(line.data(), 1, line.size(), file_);
    fflush(file_);
  }
  if (out_) {
    fwrite(line.data(), 1, line.size(), out_);
    fflush(out_);
  }
}

Logger& NewLogger() {
  static Logger* logger = [] {
    return new Logger(
        JoinPath(GetLogDir(), "velmora.log"),
        LogOptionsFor(std::getenv("VELMORA_LOG_LEVEL")));  // lives for the whole process
  }();
  return *logger;
}

}  // namespace core
