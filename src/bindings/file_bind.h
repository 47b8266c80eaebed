#pragma once
// FileBind: the file manager's operations for the page, plus what needs the desktop (native
// pickers, the download folder, showing a folder). The editor's read is logged with its
// length only, never with any of the file's bytes.
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "bridge/registry.h"
#include "core/error.h"
#include "core/logger.h"
#include "files/file_manager.h"
#include "platform/open_folder.h"
#include "platform/window.h"

namespace bindings {

// The native dialogs of the window shell; absent in the browser face (and before the window
// exists), where the picker operations fail with "application not ready" (code "not_ready").
struct FilePickers {
  std::function<core::Result<std::vector<std::string>>(const platform::FileDialogOptions&)>
      open_files;
  std::function<core::Result<std::string>(const platform::FileDialogOptions&)> choose_folder;
};

class FileBind {
 public:
  // log defaults to the shared logger; opener to the desktop's file manager.
  explicit FileBind(files::Manager& mgr, core::Logger* log = nullptr,
                    std::unique_ptr<platform::FolderOpener> opener = platform::NewFolderOpener());

  // Installed once the window shell is up (desktop face only).
  void SetPickers(FilePickers pickers);

  core::Result<std::vector<files::FileInfo>> ListRemote(const std::string& sid,
                                                        const std::string& dir);
  core::Result<std::string> HomeDir(const std::string& sid);
  core::Status MakeDirRemote(const std::string& sid, const std::string& path);
  core::Status RemoveAll(const std::string& sid, const std::string& path);
  // Always recursive.
  core::Status DeleteRemote(const std::string& sid, const std::string& path);
  core::Result<std::vector<files::FileInfo>> ListLocal(const std::string& path);
  core::Status DeleteLocal(const std::string& path);
  core::Status MakeDirLocal(const std::string& path);
  // The four logged ones: one information record each, success or not.
  core::Status CreateFileRemote(const std::string& sid, const std::string& path);
  // overwrite: replaces an existing target (after the user confirmed); without it (and in the
  // three-argument form of the bridge) an existing target is refused.
  core::Status RenameRemote(const std::string& sid, const std::string& from, const std::string& to,
                            bool overwrite = false);
  core::Result<std::string> ReadFileRemote(const std::string& sid, const std::string& path);
  core::Status WriteFileRemote(const std::string& sid, const std::string& path,
                               const std::string& content);

  core::Result<std::vector<std::string>> UploadDialog(const std::string& sid,
                                                      const std::string& remote_dir);
  core::Result<std::string> PickDownloadDir();
  core::Result<std::string> DownloadDefault(const std::string& sid, const std::string& remote);
  core::Status OpenLocalFolder(const std::string& path);

  core::Status Upload(const std::string& sid, const std::string& local, const std::string& remote);
  core::Status Download(const std::string& sid, const std::string& remote,
                        const std::string& local);
  core::Status UploadPath(const std::string& sid, const std::string& local,
                          const std::string& remote_dir);
  core::Status UploadPaths(const std::string& sid, const std::vector<std::string>& paths,
                           const std::string& remote_dir);
  bool CancelTransfer(const std::string& id);

  // Registers "FileBind.<Operation>" for every operation above.
  void Register(bridge::Registry& r);

 private:
  files::Manager& mgr_;
  core::Logger& log_;
  std::unique_ptr<platform::FolderOpener> opener_;
  std::mutex pickers_mu_;  // guards pickers_ (copied out before a dialog runs)
  FilePickers pickers_;
};

}  // namespace bindings
