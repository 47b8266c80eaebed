#pragma once
// WorkspaceBind: the workspace file (workspace.json in the data directory: the page's tabs, pane
// layouts and what each pane runs) saved as the page changes it, read back at the next start,
// and the setting that says whether to offer it then ("always", "ask", "never").
//
// The file is written whole to a temporary file, synced and renamed over the old one, so a
// crash at any moment leaves either the previous state or the new one. What is read back is
// bounded: larger than kMaxWorkspaceBytes, not JSON, not an object with a whole "version", or
// from a newer version: ignored, with a notice the page shows.
#include <cstddef>
#include <mutex>
#include <string>

#include "bridge/registry.h"

namespace bindings {

inline constexpr size_t kMaxWorkspaceBytes = 1024 * 1024;
// The newest layout of the file this build reads.
inline constexpr int kWorkspaceVersion = 1;

// What LoadWorkspace found: no file (found false), a workspace (data), or a file it ignored
// (notice says why; data null).
struct WorkspaceLoad {
  bool found = false;
  nlohmann::json data;
  std::string notice;
};
void to_json(nlohmann::json& j, const WorkspaceLoad& v);

class WorkspaceBind {
 public:
  explicit WorkspaceBind(std::string path);

  // Registers "WorkspaceBind.<Operation>" for every operation below.
  void Register(bridge::Registry& r);

  // Replaces the file with text: a JSON object with "version" of this build, at most
  // kMaxWorkspaceBytes ("工作区过大", "工作区格式无效", "保存工作区失败: %w").
  core::Status SaveWorkspace(const std::string& text);
  WorkspaceLoad LoadWorkspace();
  // "always", "ask" (the default) or "never".
  std::string GetRestoreMode();
  core::Status SetRestoreMode(const std::string& mode);

 private:
  const std::string path_;
  std::mutex write_mu_;  // guards the file and its temporary twin while a save writes them
};

}  // namespace bindings
