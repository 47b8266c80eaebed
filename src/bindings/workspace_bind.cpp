/*
 * Checks, writes and reads back the workspace file, and keeps the restore-mode setting.
 * SaveWorkspace checks size, JSON form and version before it writes. LoadWorkspace reads the file
 * while holding write_mu_, the same mutex a save holds, so a read never overlaps a write. The
 * size, parse and version checks then run after the lock is released. The restore mode is stored
 * in the settings under kRestoreKey, and GetRestoreMode answers "ask" when the setting is missing
 * or holds a value KnownMode rejects.
 */
#include "bindings/workspace_bind.h"

#include <fmt/format.h>

#include <fstream>

#include "core/json_bounded.h"
#include "platform/self_update.h"
#include "store/settings_repo.h"

namespace bindings {
namespace {

constexpr const char* kRestoreKey = "workspace_restore";

bool KnownMode(const std::string& m) { return m == "always" || m == "ask" || m == "never"; }

// The "version" of a workspace object: a whole number from 1, else 0.
int VersionOf(const nlohmann::json& j) {
  if (!j.is_object()) return 0;
  auto it = j.find("version");
  if (it == j.end() || !it->is_number_integer()) return 0;
  auto v = it->get<int64_t>();
  // Out-of-range values count as no version: 2000000 gives 0, and so does -3. Capping the value
  // also keeps the int64 result inside int range.
  return v >= 1 && v <= 1'000'000 ? static_cast<int>(v) : 0;
}

}  // namespace

void to_json(nlohmann::json& j, const WorkspaceLoad& v) {
  j = nlohmann::json{{"found", v.found}, {"data", v.data}, {"notice", v.notice}};
}

WorkspaceBind::WorkspaceBind(std::string path) : path_(std::move(path)) {}

void WorkspaceBind::Register(bridge::Registry& r) {
  r.Add("WorkspaceBind.SaveWorkspace", [this](std::string text) { return SaveWorkspace(text); });
  r.Add("WorkspaceBind.LoadWorkspace", [this]() { return LoadWorkspace(); });
  r.Add("WorkspaceBind.GetRestoreMode", [this]() { return GetRestoreMode(); });
  r.Add("WorkspaceBind.SetRestoreMode", [this](std::string mode) { return SetRestoreMode(mode); });
}

core::Status WorkspaceBind::SaveWorkspace(const std::string& text) {
  if (text.size() > kMaxWorkspaceBytes) {
    return core::Fail(fmt::format("工作区过大（最多 {} KiB）", kMaxWorkspaceBytes / 1024));
  }
  auto j = core::ParseJson(text);
  // Only the version equal to kWorkspaceVersion is saved. With kWorkspaceVersion 1, a text with
  // "version": 2 is refused, and so is one with no version.
  if (!j || VersionOf(*j) != kWorkspaceVersion) return core::Fail("工作区格式无效");
  std::lock_guard lk(write_mu_);
  // Mode 0600 gives read and write to the file's owner only.
  if (auto st = platform::WriteFileSynced(path_, text, 0600); !st) {
    return core::FailWrap("保存工作区失败", st.error());
  }
  return core::Ok();
}

WorkspaceLoad WorkspaceBind::LoadWorkspace() {
  WorkspaceLoad out;
  std::string text;
  {
    std::lock_guard lk(write_mu_);
    std::ifstream in(path_, std::ios::binary);
    // A missing or unopenable file leaves found false with no notice and no data.
    if (!in) return out;
    out.found = true;
    // One byte past the bound tells a file that is too large, without reading all of it.
    text.resize(kMaxWorkspaceBytes + 1);
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    // gcount trims to the bytes actually read: a 500-byte file leaves text at 500, and an
    // oversized file leaves it at kMaxWorkspaceBytes + 1.
    text.resize(static_cast<size_t>(in.gcount()));
  }
  if (text.size() > kMaxWorkspaceBytes) {
    out.notice = "上次的工作区文件过大，已忽略";
    return out;
  }
  auto j = core::ParseJson(text);
  int version = j ? VersionOf(*j) : 0;
  // Version 0 means not JSON, not an object, or no valid version. Versions from 1 up to
  // kWorkspaceVersion are handed on as data.
  if (version == 0) {
    out.notice = "上次的工作区文件已损坏，已忽略";
  } else if (version > kWorkspaceVersion) {
    out.notice = "上次的工作区来自更新版本的 Velmora，已忽略";
  } else {
    out.data = std::move(*j);
  }
  return out;
}

std::string WorkspaceBind::GetRestoreMode() {
  auto v = store::GetSetting(kRestoreKey);
  // An unknown stored value, not only a missing one, falls back to "ask".
  return v && KnownMode(*v) ? *v : "ask";
}

core::Status WorkspaceBind::SetRestoreMode(const std::string& mode) {
  if (!KnownMode(mode)) return core::Fail(fmt::format("未知的工作区恢复方式: {}", mode));
  return store::SetSetting(kRestoreKey, mode);
}

}  // namespace bindings
