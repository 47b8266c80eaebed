/*
 * Backs the settings operations the bridge exposes: build and environment facts for the about
 * view, the stored download folder, the terminal font size, and opening a folder in the file
 * manager. The three build texts live in the object under mu_; SetBuildInfo fills them and
 * GetAppInfo reads them. The download folder and font size go through the settings store as text.
 * OpenDir expands a leading "~" and compares the result with the download folder, so that only
 * that folder may be created, then hands the folder to the injected opener. Register binds each
 * public method to a named bridge operation.
 */
#include "bindings/settings_bind.h"

#include <sys/stat.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>

#include <fmt/format.h>

#include "core/paths.h"
#include "platform/window_info.h"
#include "update/version.h"
#include "store/settings_repo.h"

namespace bindings {

namespace {

// Font size bounds, inclusive. A value outside 8..32 is refused on write and replaced by 14 on
// read.
constexpr int64_t kMinFont = 8;
constexpr int64_t kMaxFont = 32;
constexpr int64_t kDefaultFont = 14;

// Built from predefined macros at compile time. __cplusplus gives the language level, for example
// 202002 for C++20.
std::string RuntimeVersion() {
#if defined(__clang__)
  std::string compiler = fmt::format("clang {}", __clang_version__);
#elif defined(__GNUC__)
  std::string compiler = fmt::format("g++ {}", __VERSION__);
#else
  std::string compiler = "unknown compiler";
#endif
#if defined(__GLIBCXX__)
  return fmt::format("{}, libstdc++ {}, C++ {}", compiler, __GLIBCXX__, __cplusplus);
#elif defined(_LIBCPP_VERSION)
  return fmt::format("{}, libc++ {}, C++ {}", compiler, _LIBCPP_VERSION, __cplusplus);
#else
  return fmt::format("{}, C++ {}", compiler, __cplusplus);
#endif
}

// Fixed by the compiler's target macros, so it names the build target, not the machine the program
// runs on.
constexpr const char* TargetOs() {
#if defined(__linux__)
  return "linux";
#elif defined(__APPLE__)
  return "darwin";
#elif defined(_WIN32)
  return "windows";
#else
  return "unknown";
#endif
}

// A decimal integer with an optional sign and nothing else.
std::optional<int64_t> ParseInt(std::string_view s) {
  // std::from_chars refuses a leading '+', so the '+' is dropped first, and a '-' is left for
  // from_chars. "+12" gives 12. "12px" fails because p stops before "px". "" and "+" fail the
  // empty check. Out-of-range input fails through ec.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// Creates dir and its missing parents with mode 0755; an existing path (of any kind) is left
// to the caller's check.
core::Status MakeDirs(const std::string& dir) {
  // A path that already exists returns at once, even when it is a file. OpenDir's later stat and
  // S_ISDIR check catch that case.
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) return core::Ok();
  std::filesystem::path cur;
  // Iterating a path yields its components, "/" first for an absolute one, so cur grows one level
  // at a time: "/a/b" tries "/", then "/a", then "/a/b".
  for (const auto& part : std::filesystem::path(dir)) {
    cur /= part;
    if (::stat(cur.c_str(), &st) == 0) continue;
    // EEXIST counts as success, since the level may appear between the stat and the mkdir.
    if (::mkdir(cur.c_str(), 0755) != 0 && errno != EEXIST) {
      return core::Fail(fmt::format("mkdir {}: {}", cur.string(), std::strerror(errno)));
    }
  }
  return core::Ok();
}

// A leading "~" or "~/" stands for the home directory; unchanged when it is unknown.
std::string ExpandHome(const std::string& path) {
  // rfind at position 0 only tests for a "~/" prefix, so forms such as "~user/x" come back
  // unchanged.
  if (path != "~" && path.rfind("~/", 0) != 0) return path;
  auto home = core::HomeDir();
  if (!home || home->empty()) return path;
  // For "~/dl" with home "/home/u", substr(2) is "dl", which is joined onto the home directory.
  return path == "~" ? *home : core::JoinPath(*home, path.substr(2));
}

// Absolute means a leading '/' after expansion, so a "~" path with no known home counts as
// relative.
bool IsAbsoluteAfterHome(const std::string& path) {
  std::string p = ExpandHome(path);
  return !p.empty() && p.front() == '/';
}

// The same folder written two ways ("a/b/" and "a//b").
bool SamePath(const std::string& a, const std::string& b) {
  // lexically_normal folds "a//b" and "a/./b" but keeps a trailing separator, so the loop strips
  // trailing slashes while sparing a lone "/". The filesystem is never touched, so symlinks are
  // not resolved.
  auto norm = [](const std::string& p) {
    std::string n = std::filesystem::path(p).lexically_normal().string();
    while (n.size() > 1 && n.back() == '/') n.pop_back();
    return n;
  };
  // An empty side never matches, even against another empty path.
  return !a.empty() && !b.empty() && norm(a) == norm(b);
}

}  // namespace

void to_json(nlohmann::json& j, const AppInfo& v) {
  j = nlohmann::json{{"productName", v.product_name},
                     {"version", v.version},
                     {"gitCommit", v.git_commit},
                     {"buildTime", v.build_time},
                     {"runtimeVersion", v.runtime_version},
                     {"shellVersion", v.shell_version},
                     {"os", v.os},
                     {"arch", v.arch},
                     {"isDev", v.is_dev},
                     {"userDataDir", v.user_data_dir}};
}

SettingsBind::SettingsBind(std::unique_ptr<platform::FolderOpener> opener)
    : opener_(std::move(opener)) {}

// An empty argument keeps the previous value. git_commit_ and build_time_ therefore stay
// "unknown", and version_ stays empty, unless a text is given.
void SettingsBind::SetBuildInfo(const std::string& version, const std::string& git_commit,
                                const std::string& build_time) {
  std::lock_guard lk(mu_);
  if (!version.empty()) version_ = version;
  if (!git_commit.empty()) git_commit_ = git_commit;
  if (!build_time.empty()) build_time_ = build_time;
}

AppInfo SettingsBind::GetAppInfo() {
  AppInfo info;
  {
    std::lock_guard lk(mu_);
    // An empty version is reported as "dev", and that is also what makes is_dev true below.
    info.version = version_.empty() ? "dev" : version_;
    info.git_commit = git_commit_;
    info.build_time = build_time_;
  }
  // These are computed on every call outside the lock; only the three build texts need mu_.
  info.runtime_version = RuntimeVersion();
  info.shell_version = platform::WindowShellVersion();
  info.os = TargetOs();
  info.arch = update::TargetArch();
  info.is_dev = info.version == "dev";
  info.user_data_dir = core::GetDataDir();
  return info;
}

std::string SettingsBind::GetDownloadDir() { return store::GetDownloadDir(); }

core::Status SettingsBind::SetDownloadDir(const std::string& path) {
  // Stored as given ("~/dl" stays "~/dl"); empty falls back to the default folder.
  if (!path.empty() && !IsAbsoluteAfterHome(path)) {
    return core::Fail(fmt::format("下载目录必须是绝对路径: {}", path));
  }
  return store::SetSetting("download_dir", path);
}

int64_t SettingsBind::GetTerminalFontSize() {
  // A missing, non-numeric or out-of-range stored value falls back to 14: "40" gives 14, while
  // "+16" gives 16.
  auto v = store::GetSetting("terminal_font_size");
  if (!v) return kDefaultFont;
  auto n = ParseInt(*v);
  if (!n || *n < kMinFont || *n > kMaxFont) return kDefaultFont;
  return *n;
}

core::Status SettingsBind::SetTerminalFontSize(int64_t size) {
  if (size < kMinFont || size > kMaxFont) return core::Fail("字体大小需在 8-32 之间");
  return store::SetSetting("terminal_font_size", std::to_string(size));
}

core::Status SettingsBind::OpenDir(const std::string& path) {
  if (path.empty()) return core::Fail("目录为空");
  // Expansion comes before the absolute check, so "~/x" passes, while "x", or "~" with no known
  // home, fails.
  std::string dir = ExpandHome(path);
  if (dir.empty() || dir.front() != '/') {
    return core::Fail(fmt::format("目录必须是绝对路径: {}", path));
  }
  // Opening never creates folders, except the download folder the application itself names
  // (the default one included): it is where downloads go and may not exist before the first.
  if (SamePath(dir, store::GetDownloadDir())) {
    // A creation failure wraps the mkdir error under its own message and stops before the stat.
    if (auto s = MakeDirs(dir); !s) return core::FailWrap("无法创建目录", s.error());
  }
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) {
    return core::FailWrap("目录不存在",
                          core::Error(fmt::format("stat {}: {}", dir, std::strerror(errno))));
  }
  if (!S_ISDIR(st.st_mode)) return core::Fail(fmt::format("{} 不是目录", path));
  // The opener gets the expanded path, while the error messages above quote path as the caller
  // wrote it.
  return opener_->Open(dir);
}

// Each lambda captures this, so the object must outlive every use of these operations through the
// registry.
void SettingsBind::Register(bridge::Registry& r) {
  r.Add("SettingsBind.SetBuildInfo",
        [this](std::string version, std::string git_commit, std::string build_time) {
          SetBuildInfo(version, git_commit, build_time);
        });
  r.Add("SettingsBind.GetAppInfo", [this]() { return GetAppInfo(); });
  r.Add("SettingsBind.GetDownloadDir", [this]() { return GetDownloadDir(); });
  r.Add("SettingsBind.SetDownloadDir", [this](std::string path) { return SetDownloadDir(path); });
  r.Add("SettingsBind.GetTerminalFontSize", [this]() { return GetTerminalFontSize(); });
  r.Add("SettingsBind.SetTerminalFontSize",
        [this](int64_t size) { return SetTerminalFontSize(size); });
  r.Add("SettingsBind.OpenDir", [this](std::string path) { return OpenDir(path); });
}

}  // namespace bindings
