#include "core/logger.h"

#include <fcntl.h>
#include <unistd.h>

#include "core/paths.h"
#include "core/time_text.h"

namespace core {

const char* LevelName(Level level) {
  switch (level) {
    case Level::kDebug: return "DEBUG";
    case Level::kInfo: return "INFO";
    case Level::kWarn: return "WARN";
    case Level::kError: return "ERROR";
  }
  return "INFO";
}

Logger::Logger(FILE* file, FILE* out)
    : file_(file), out_(out), min_level_(file ? Level::kDebug : Level::kInfo) {}

Logger::~Logger() {
  if (file_) fclose(file_);
}

namespace {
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
  return plain ? s : nlohmann::json(s).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}
}  // namespace

std::string Logger::Format(Level level, std::string_view msg, const Attrs& attrs) const {
  std::string now = Rfc3339Milli(Now());
  if (file_) {
    nlohmann::ordered_json rec;
    rec["time"] = now;
    rec["level"] = LevelName(level);
    rec["msg"] = std::string(msg);
    for (const auto& [k, v] : attrs) rec[k] = v;
    return rec.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  }
  std::string line = "time=" + now + " level=" + LevelName(level) + " msg=" +
                     TextValue(nlohmann::json(std::string(msg)));
  for (const auto& [k, v] : attrs) line += " " + k + "=" + TextValue(v);
  return line;
}

void Logger::Log(Level level, std::string_view msg, const Attrs& attrs) {
  if (!Enabled(level)) return;
  std::string line = Format(level, msg, attrs);
  line += '\n';
  std::lock_guard lk(mu_);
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
    std::string path = JoinPath(GetLogDir(), "velmora.log");
    FILE* f = nullptr;
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd >= 0) {
      f = fdopen(fd, "a");
      if (!f) ::close(fd);
    }
    return new Logger(f);  // lives for the whole process
  }();
  return *logger;
}

}  // namespace core
