#pragma once
// SettingsBind: build and environment information for the about view, the download
// directory, the terminal font size, and showing a folder in the file manager.
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "bridge/registry.h"
#include "core/error.h"
#include "platform/open_folder.h"

namespace bindings {

struct AppInfo {
  std::string product_name = "Velmora";
  std::string version;
  std::string git_commit;
  std::string build_time;
  std::string runtime_version;  // compiler and C++ library the program was built with
  std::string shell_version;    // the webview's version
  std::string os;               // build target, e.g. "linux"
  std::string arch;             // build target, e.g. "amd64"
  bool is_dev = false;          // version is "dev"
  std::string user_data_dir;
};
// Keys: productName, version, gitCommit, buildTime, runtimeVersion, shellVersion, os, arch,
// isDev, userDataDir.
void to_json(nlohmann::json& j, const AppInfo& v);

class SettingsBind {
 public:
  // The opener shows folders for OpenDir; tests pass a recording one.
  explicit SettingsBind(std::unique_ptr<platform::FolderOpener> opener = platform::NewFolderOpener());

  // Set once at start-up (from core::GetBuildInfo); each non-empty text replaces the stored one.
  void SetBuildInfo(const std::string& version, const std::string& git_commit,
                    const std::string& build_time);
  AppInfo GetAppInfo();
  std::string GetDownloadDir();
  // Stores the path as given; it must be empty (the default folder) or absolute once a leading
  // "~" is expanded: "下载目录必须是绝对路径: %s".
  core::Status SetDownloadDir(const std::string& path);
  // 8..32, else 14.
  int64_t GetTerminalFontSize();
  // "字体大小需在 8-32 之间" outside 8..32.
  core::Status SetTerminalFontSize(int64_t size);
  // Shows a folder: "目录为空"; "目录必须是绝对路径: %s" unless absolute once a leading "~" is
  // expanded; creates (0755) only the effective download folder when it is missing, never
  // another path ("无法创建目录: %w"); "目录不存在: %w"; "%s 不是目录"; then the file manager.
  core::Status OpenDir(const std::string& path);

  // Registers "SettingsBind.<Operation>" for every operation above.
  void Register(bridge::Registry& r);

 private:
  std::unique_ptr<platform::FolderOpener> opener_;
  std::mutex mu_;  // guards version_, git_commit_, build_time_
  std::string version_;
  std::string git_commit_ = "unknown";
  std::string build_time_ = "unknown";
};

}  // namespace bindings
