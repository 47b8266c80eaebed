#include "core/paths.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

namespace core {

std::optional<std::string> HomeDir() {
  if (const char* h = std::getenv("HOME"); h && *h) return std::string(h);
  struct passwd pw {};
  struct passwd* res = nullptr;
  char buf[4096];
  if (getpwuid_r(getuid(), &pw, buf, sizeof buf, &res) == 0 && res && res->pw_dir &&
      *res->pw_dir) {
    return std::string(res->pw_dir);
  }
  return std::nullopt;
}

std::string JoinPath(const std::string& a, const std::string& b) {
  if (a.empty()) return b;
  if (a.back() == '/') return a + b;
  return a + "/" + b;
}

namespace {
void MakeDirs0700(const std::string& path) {
  std::error_code ec;
  std::filesystem::path p(path);
  std::filesystem::path cur;
  for (const auto& part : p) {
    cur /= part;
    if (cur.empty() || std::filesystem::exists(cur, ec)) continue;
    ::mkdir(cur.c_str(), 0700);  // a failure shows when the files inside are opened
  }
}
}  // namespace

std::string DataDirFor(const std::optional<std::string>& env_override,
                       const std::optional<std::string>& home, bool create) {
  if (env_override && !env_override->empty()) return *env_override;
  if (home && !home->empty()) {
    std::string dir = JoinPath(*home, ".velmora");
    if (create) MakeDirs0700(dir);
    return dir;
  }
  return "./velmora_data";
}

std::string GetDataDir() {
  std::optional<std::string> env;
  if (const char* v = std::getenv("VELMORA_DATA_DIR")) env = v;
  return DataDirFor(env, HomeDir(), true);
}

std::string LogDirFor(const std::optional<std::string>& home, bool create) {
  if (home && !home->empty()) {
    std::string dir = JoinPath(JoinPath(*home, ".velmora"), "logs");
    if (create) MakeDirs0700(dir);
    return dir;
  }
  return "./logs";
}

std::string GetLogDir() { return LogDirFor(HomeDir(), true); }

}  // namespace core
