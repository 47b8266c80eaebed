/*
 * Exposes file-browser operations to the page. Register maps each "FileBind.*" name to a method,
 * and most methods forward unchanged to the files manager. Creates, renames, reads and writes of
 * remote files are logged with their outcome, with reads and writes logged by byte count only. The
 * native dialogs come from pickers installed through SetPickers under a mutex, and until then the
 * dialog calls fail with a not-ready code. DownloadDefault builds a local target from the
 * configured download folder, and OpenLocalFolder walks up to an existing path before handing it
 * to the folder opener.
 */
#include "bindings/file_bind.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "core/error_codes.h"
#include "core/paths.h"
#include "store/settings_repo.h"

namespace bindings {

namespace {

// No native picker here (a served page): the UI opens its own, knowing this by the code.
core::Error NotReady() {
  return core::Error("application not ready").WithCode(core::error_codes::kNotReady);
}

// Log text for a status: "<nil>" on success, otherwise the error message.
std::string ErrText(const core::Status& st) { return st ? "<nil>" : st.error().Message(); }

// Returns the final path element after trailing slashes are dropped. "/a/b//" gives "b", "name"
// gives "name", and "" gives "". "/" also gives "", because its slash is the only separator.
std::string LastElement(const std::string& path) {
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  auto pos = p.find_last_of('/');
  return pos == std::string::npos ? p : p.substr(pos + 1);
}

}  // namespace

// A null log falls back to core::NewLogger(). The opener is owned from here on, and
// OpenLocalFolder relies on it being set.
FileBind::FileBind(files::Manager& mgr, core::Logger* log,
                   std::unique_ptr<platform::FolderOpener> opener)
    : mgr_(mgr), log_(log ? *log : core::NewLogger()), opener_(std::move(opener)) {}

void FileBind::SetPickers(FilePickers pickers) {
  // Pickers can be installed after construction, and the same mutex guards every read of them.
  std::lock_guard lk(pickers_mu_);
  pickers_ = std::move(pickers);
}

core::Result<std::vector<files::FileInfo>> FileBind::ListRemote(const std::string& sid,
                                                                const std::string& dir) {
  // The bridge's current call context is handed to the manager along with the session and folder.
  return mgr_.ListRemote(sid, dir, &bridge::CurrentCallContext());
}
core::Result<std::string> FileBind::HomeDir(const std::string& sid) { return mgr_.HomeDir(sid); }
core::Status FileBind::MakeDirRemote(const std::string& sid, const std::string& path) {
  return mgr_.MakeDirRemote(sid, path);
}
core::Status FileBind::RemoveAll(const std::string& sid, const std::string& path) {
  return mgr_.RemoveAll(sid, path);
}
// Routes to the same mgr_.RemoveAll call that RemoveAll uses.
core::Status FileBind::DeleteRemote(const std::string& sid, const std::string& path) {
  return mgr_.RemoveAll(sid, path);
}
core::Result<std::vector<files::FileInfo>> FileBind::ListLocal(const std::string& path) {
  return mgr_.ListLocal(path);
}
core::Status FileBind::DeleteLocal(const std::string& path) { return mgr_.DeleteLocal(path); }
core::Status FileBind::MakeDirLocal(const std::string& path) { return mgr_.MakeDirLocal(path); }

core::Status FileBind::CreateFileRemote(const std::string& sid, const std::string& path) {
  auto st = mgr_.CreateFileRemote(sid, path);
  // Logs every call, success or failure, with its session and path.
  log_.Info("file.create_remote", {{"session_id", sid}, {"path", path}, {"err", ErrText(st)}});
  return st;
}

core::Status FileBind::RenameRemote(const std::string& sid, const std::string& from,
                                    const std::string& to, bool overwrite) {
  // The overwrite flag is logged along with both paths and the outcome.
  auto st = mgr_.RenameRemote(sid, from, to, overwrite);
  log_.Info("file.rename_remote", {{"session_id", sid},
                                   {"old", from},
                                   {"new", to},
                                   {"overwrite", overwrite},
                                   {"err", ErrText(st)}});
  return st;
}

core::Result<std::string> FileBind::ReadFileRemote(const std::string& sid,
                                                   const std::string& path) {
  // The result is returned exactly as the manager produced it; a failed read logs 0 bytes.
  auto r = mgr_.ReadFileRemote(sid, path);
  // The length only: files opened in the editor are the ones holding secrets.
  log_.Info("file.read_remote", {{"session_id", sid},
                                 {"path", path},
                                 {"bytes", r ? r->size() : 0},
                                 {"err", r ? std::string("<nil>") : r.error().Message()}});
  return r;
}

core::Status FileBind::WriteFileRemote(const std::string& sid, const std::string& path,
                                       const std::string& content) {
  auto st = mgr_.WriteFileRemote(sid, path, content);
  // Only content.size() is logged, never the text written.
  log_.Info("file.write_remote",
            {{"session_id", sid}, {"path", path}, {"bytes", content.size()}, {"err", ErrText(st)}});
  return st;
}

core::Result<std::vector<std::string>> FileBind::UploadDialog(const std::string& sid,
                                                              const std::string& remote_dir) {
  // The picker is copied out under the lock and called after the lock is released. This way, a
  // dialog left open does not block SetPickers or the other picker.
  decltype(pickers_.open_files) open;
  {
    std::lock_guard lk(pickers_mu_);
    open = pickers_.open_files;
  }
  if (!open) return core::Fail(NotReady());
  platform::FileDialogOptions o;
  o.title = "选择要上传的文件";
  o.multiple = true;
  // An error from the picker becomes the call's failure.
  auto chosen = open(o);
  if (!chosen) return core::Fail(chosen.error());
  std::vector<std::string> names;
  // An empty selection returns an empty list and uploads nothing.
  if (chosen->empty()) return names;
  // The page gets back only the last element of each chosen path ("/home/u/a.txt" gives "a.txt"),
  // while the batch upload gets the full paths. A failed batch returns its error instead of the
  // names.
  for (const auto& p : *chosen) names.push_back(LastElement(p));
  if (auto st = mgr_.UploadPathsBatch(sid, *chosen, remote_dir); !st) return core::Fail(st.error());
  return names;
}

core::Result<std::string> FileBind::PickDownloadDir() {
  // Follows the same copy-then-call pattern as UploadDialog.
  decltype(pickers_.choose_folder) choose;
  {
    std::lock_guard lk(pickers_mu_);
    choose = pickers_.choose_folder;
  }
  if (!choose) return core::Fail(NotReady());
  platform::FileDialogOptions o;
  o.title = "选择下载目录";
  // The picker's result, a folder or its error, is returned unchanged.
  return choose(o);
}

core::Result<std::string> FileBind::DownloadDefault(const std::string& sid,
                                                    const std::string& remote) {
  // The last element names the local target: never "..", "." or nothing, which would
  // write into (or over) the download folder's parent or the folder itself.
  std::string name = LastElement(remote);
  // For example, "/var/log/app.log" gives "app.log", while "/var/log/.." gives ".." and "/" gives
  // "", and both of those are refused.
  if (name.empty() || name == "." || name == ".." || name == "/") {
    return core::Fail(fmt::format("无效的远程路径: {}", remote));
  }
  // The folder comes from the stored setting, is expanded by ExpandHome, and must then start with
  // '/'. The error text shows the unexpanded value.
  std::string dir = store::GetDownloadDir();
  auto expanded = files::ExpandHome(dir);
  if (!expanded) return core::FailWrap("下载目录无效", expanded.error());
  if (expanded->empty() || expanded->front() != '/') {
    return core::FailWrap("下载目录无效", core::Error(fmt::format("不是绝对路径: {}", dir)));
  }
  // MakeDirLocal is run on the folder first, and its failure stops the download.
  if (auto st = mgr_.MakeDirLocal(*expanded); !st) {
    return core::FailWrap("创建下载目录失败", st.error());
  }
  // With the folder expanded to "/home/u/Downloads" and the name "app.log", the target is
  // "/home/u/Downloads/app.log", which is also what the page gets back.
  std::string target = core::JoinPath(*expanded, name);
  if (auto st = mgr_.DownloadPath(sid, remote, target); !st) return core::Fail(st.error());
  return target;
}

core::Status FileBind::OpenLocalFolder(const std::string& path) {
  if (path.empty()) return core::Fail("无效的路径");
  // A missing path shows its parent folder; a file shows the folder holding it.
  std::string p = path;
  struct stat st {};
  // Each failed stat cuts off the last element, so a missing "/a/b/c.txt" tries "/a/b", then "/a",
  // then "/". A trailing slash is skipped in the search, so "/a/b/" becomes "/a". A relative path
  // with no slash stops at once and is passed on as it is.
  while (p.size() > 1 && ::stat(p.c_str(), &st) != 0) {
    auto pos = p.find_last_of('/', p.size() > 1 && p.back() == '/' ? p.size() - 2 : p.npos);
    if (pos == std::string::npos) break;
    p = pos == 0 ? "/" : p.substr(0, pos);
  }
  // Whatever path the loop stopped at goes to the opener.
  return opener_->Open(p);
}

core::Status FileBind::Upload(const std::string& sid, const std::string& local,
                              const std::string& remote) {
  return mgr_.Upload(sid, local, remote);
}
core::Status FileBind::Download(const std::string& sid, const std::string& remote,
                                const std::string& local) {
  return mgr_.Download(sid, remote, local);
}
core::Status FileBind::UploadPath(const std::string& sid, const std::string& local,
                                  const std::string& remote_dir) {
  return mgr_.UploadPath(sid, local, remote_dir);
}
core::Status FileBind::UploadPaths(const std::string& sid, const std::vector<std::string>& paths,
                                   const std::string& remote_dir) {
  return mgr_.UploadPathsBatch(sid, paths, remote_dir);
}
// The manager's answer, true or false, goes back to the page unchanged.
bool FileBind::CancelTransfer(const std::string& id) { return mgr_.CancelTransfer(id); }

void FileBind::Register(bridge::Registry& r) {
  using S = std::string;
  r.Add("FileBind.ListRemote", [this](S sid, S dir) { return ListRemote(sid, dir); });
  r.Add("FileBind.HomeDir", [this](S sid) { return HomeDir(sid); });
  r.Add("FileBind.MakeDirRemote", [this](S sid, S p) { return MakeDirRemote(sid, p); });
  r.Add("FileBind.CreateFileRemote", [this](S sid, S p) { return CreateFileRemote(sid, p); });
  // (sessionId, from, to) or (sessionId, from, to, overwrite): older pages send three.
  r.AddRaw("FileBind.RenameRemote", [this](const bridge::json& args) -> core::Result<bridge::json> {
    // Every refusal here carries kBadArgument, unlike errors from RenameRemote itself.
    auto bad = [](std::string text) {
      return core::Fail(core::Error(std::move(text)).WithCode(core::error_codes::kBadArgument));
    };
    // Accepts three arguments from older pages or four from newer ones; anything else is refused
    // before the strings are read.
    if (!args.is_array() || args.size() < 3 || args.size() > 4) {
      return bad(fmt::format("参数个数不符: 需要 3 或 4 个, 收到 {} 个",
                             args.is_array() ? args.size() : 0));
    }
    for (size_t i = 0; i < 3; ++i) {
      if (!args[i].is_string()) return bad(fmt::format("参数 {} 无法解析: not a string", i + 1));
    }
    bool overwrite = false;
    // A missing or null fourth argument keeps overwrite false.
    if (args.size() == 4 && !args[3].is_null()) {
      if (!args[3].is_boolean()) return bad("参数 4 无法解析: not a boolean");
      overwrite = args[3].get<bool>();
    }
    // A success answers with JSON null, and a failed rename returns its own error.
    auto st = RenameRemote(args[0].get<S>(), args[1].get<S>(), args[2].get<S>(), overwrite);
    if (!st) return std::unexpected(st.error());
    return bridge::json(nullptr);
  });
  r.Add("FileBind.RemoveAll", [this](S sid, S p) { return RemoveAll(sid, p); });
  r.Add("FileBind.DeleteRemote", [this](S sid, S p) { return DeleteRemote(sid, p); });
  r.Add("FileBind.ReadFileRemote", [this](S sid, S p) { return ReadFileRemote(sid, p); });
  r.Add("FileBind.WriteFileRemote",
        [this](S sid, S p, S content) { return WriteFileRemote(sid, p, content); });
  r.Add("FileBind.ListLocal", [this](S p) { return ListLocal(p); });
  r.Add("FileBind.DeleteLocal", [this](S p) { return DeleteLocal(p); });
  r.Add("FileBind.MakeDirLocal", [this](S p) { return MakeDirLocal(p); });
  r.Add("FileBind.UploadDialog", [this](S sid, S dir) { return UploadDialog(sid, dir); });
  r.Add("FileBind.PickDownloadDir", [this]() { return PickDownloadDir(); });
  r.Add("FileBind.DownloadDefault", [this](S sid, S p) { return DownloadDefault(sid, p); });
  r.Add("FileBind.OpenLocalFolder", [this](S p) { return OpenLocalFolder(p); });
  r.Add("FileBind.Upload", [this](S sid, S l, S rem) { return Upload(sid, l, rem); });
  r.Add("FileBind.Download", [this](S sid, S rem, S l) { return Download(sid, rem, l); });
  r.Add("FileBind.UploadPath", [this](S sid, S l, S dir) { return UploadPath(sid, l, dir); });
  // The path list is decoded as a vector of strings and goes to UploadPaths, the same batch call
  // that UploadDialog uses.
  r.Add("FileBind.UploadPaths",
        [this](S sid, std::vector<S> paths, S dir) { return UploadPaths(sid, paths, dir); });
  r.Add("FileBind.CancelTransfer", [this](S id) { return CancelTransfer(id); });
}

}  // namespace bindings
