/*
 * Decides where data and logs live: HomeDir takes $HOME, else the account's home from the system,
 * and the pure DataDirFor and LogDirFor choose a directory from the inputs they are given. They
 * create it with private permissions only when it sits under home and create is set. GetDataDir
 * and GetLogDir pass them the real environment.
 */
#include "core/paths.h"

#include <cstdlib>
#include <filesystem>

#include "platform/sys_files.h"

namespace core {

std::optional<std::string> HomeDir() {
  if (const char* h = std::getenv("HOME"); h && *h) return std::string(h);
  return platform::sys::AccountHomeDir();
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
    // Components are added one at a time so parents are made before children; for /h/.velmora/logs
    // it checks /, /h, /h/.velmora, then the full path, and skips any that exist.
    if (cur.empty() || std::filesystem::exists(cur, ec)) continue;
    // A failure shows when the files inside are opened.
    (void)platform::sys::MakePrivateDir(cur.string());
  }
}
}  // namespace

std::string DataDirFor(const std::optional<std::string>& env_override,
                       const std::optional<std::string>& home, bool create) {
  // An empty VELMORA_DATA_DIR counts as unset and falls through to the home rule.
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
