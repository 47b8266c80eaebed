/*
 * Serves the file views: remote operations through one SftpClient per session, local ones through
 * POSIX calls, and the JSON forms of file entries and transfer events. GetSftp keeps the clients
 * in clients_ under mu_, replaces one that reports Closed, and lets concurrent callers for the
 * same session share a single open through an Opening record in opening_. Each remote operation
 * first checks its paths with CheckRemotePath, then gets the client, and wraps failures in a
 * message for the user. Slots is a counting gate whose Acquire gives up when its context ends; the
 * destructor ends lifetime_ and closes the cached clients outside the lock.
 */
#include "files/file_manager.h"

#include <dirent.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "core/logger.h"
#include "core/paths.h"
#include "files/path_rules.h"

namespace files {

namespace {

// The root is depth 0, so RemoveTree goes at most 129 levels deep before refusing.
constexpr int kMaxRemoveDepth = 128;

core::SysTime FromUnix(int64_t secs) { return core::SysTime(std::chrono::seconds(secs)); }

// Missing attributes read as zero: size 0, mode "----------", modification time the epoch.
FileInfo InfoOf(const std::string& name, const std::string& path, const Attrs& a) {
  FileInfo f;
  f.name = name;
  f.path = path;
  f.size = static_cast<int64_t>(a.size.value_or(0));
  f.mode = ModeText(a.permissions.value_or(0));
  f.mod_time = FromUnix(a.mtime.value_or(0));
  f.is_dir = a.IsDir();
  return f;
}

// Gives texts such as "open /x: No such file or directory".
std::string Errno(const std::string& op, const std::string& path, int err) {
  return fmt::format("{} {}: {}", op, path, std::strerror(err));
}

}  // namespace

// modTime is local RFC 3339 with no fraction.
void to_json(nlohmann::json& j, const FileInfo& v) {
  j = nlohmann::json{{"name", v.name},
                     {"path", v.path},
                     {"size", v.size},
                     {"mode", v.mode},
                     {"modTime", core::FormatRfc3339(v.mod_time, 0)},
                     {"isDir", v.is_dir}};
}

void to_json(nlohmann::json& j, const TransferProgress& v) {
  j = nlohmann::json{{"transferId", v.transfer_id},
                     {"sessionId", v.session_id},
                     {"fileName", v.file_name},
                     {"total", v.total},
                     {"transferred", v.transferred},
                     {"percent", v.percent},
                     {"done", v.done},
                     {"direction", v.direction},
                     {"localPath", v.local_path},
                     {"remotePath", v.remote_path},
                     {"jobId", v.job_id},
                     {"cancelled", v.cancelled}};
  // These keys appear only when set, so a reader takes their absence as no error and not in place.
  if (!v.error.empty()) j["error"] = v.error;
  if (v.in_place) j["inPlace"] = true;
}

void to_json(nlohmann::json& j, const UploadBatchEvent& v) {
  j = nlohmann::json{{"sessionId", v.session_id}, {"batchId", v.batch_id},   {"phase", v.phase},
                     {"total", v.total},          {"success", v.success},    {"failed", v.failed},
                     {"direction", v.direction},  {"cancelled", v.cancelled}};
  // Left out when empty, as with error above.
  if (!v.errors.empty()) j["errors"] = v.errors;
}

// One type letter and nine permission letters: a folder with 0755 gives "drwxr-xr-x". Set-id and
// sticky bits are not shown.
std::string ModeText(uint32_t mode) {
  char type = '-';
  switch (mode & S_IFMT) {
    case S_IFDIR:
      type = 'd';
      break;
    case S_IFLNK:
      type = 'L';
      break;
    case S_IFIFO:
      type = 'p';
      break;
    case S_IFSOCK:
      type = 'S';
      break;
    case S_IFCHR:
      type = 'c';
      break;
    case S_IFBLK:
      type = 'D';
      break;
    default:
      type = '-';
  }
  // The conventional letters: l for links, s for sockets, b for block devices.
  if (type == 'L') type = 'l';
  if (type == 'S') type = 's';
  if (type == 'D') type = 'b';
  std::string s(1, type);
  const char* rwx = "rwxrwxrwx";
  // 0400 >> i walks from owner read (0400) down to others' execute (0001), in the order of the rwx
  // letters.
  for (int i = 0; i < 9; ++i) s.push_back((mode & (0400u >> i)) ? rwx[i] : '-');
  return s;
}

// "" or "." gives the bare name, so entries of the starting folder stay relative; "/" gives
// "/name".
std::string JoinRemote(const std::string& dir, const std::string& name) {
  if (dir.empty() || dir == ".") return name;
  if (dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

// Both separators split and empty pieces are dropped: "/a//b\\c/" gives a, b, c.
std::vector<std::string> SplitRel(const std::string& rel) {
  std::vector<std::string> out;
  std::string cur;
  for (char c : rel) {
    if (c == '/' || c == '\\') {
      if (!cur.empty()) out.push_back(std::move(cur));
      cur.clear();
    } else {
      cur.push_back(c);
    }
  }
  if (!cur.empty()) out.push_back(std::move(cur));
  return out;
}

// Only "", "~" and "~/..." are expanded; "~user" and every other path come back unchanged. An
// empty path means the home folder.
core::Result<std::string> ExpandHome(const std::string& path) {
  if (!path.empty() && path != "~" && path.rfind("~/", 0) != 0) return path;
  auto home = core::HomeDir();
  if (!home || home->empty()) return core::Fail("无法确定用户主目录");
  if (path.empty() || path == "~") return *home;
  return core::JoinPath(*home, path.substr(2));
}

// Only the first 8192 bytes are looked at. A NUL byte decides at once; bytes of 0x80 and up are
// never counted, so UTF-8 text passes.
bool LooksBinary(std::string_view data) {
  std::string_view head = data.substr(0, std::min<size_t>(data.size(), 8192));
  if (head.empty()) return false;
  size_t odd = 0;
  for (unsigned char c : head) {
    if (c == 0) return true;
    if (c < 0x80 && c != '\t' && c != '\n' && c != '\r' && (c < 0x20 || c > 0x7e)) ++odd;
  }
  // More than 5 %: odd / n > 0.05, compared in integers.
  return odd * 100 > head.size() * 5;
}

core::Status Slots::Acquire(const core::Context& ctx) {
  // The callback takes and releases mu_ before notifying, so a waiter that has just found ctx not
  // done cannot miss the wake between its check and its sleep.
  uint64_t cb = ctx.OnDone([this] {
    { std::lock_guard lk(mu_); }
    cv_.notify_all();
  });
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return free_ > 0 || ctx.Done(); });
  core::Status out;
  // An ended context fails the call even when a slot is free; no slot is taken then.
  if (free_ > 0 && !ctx.Done()) {
    --free_;
  } else {
    out = core::Fail(ctx.Err());
  }
  lk.unlock();
  // Removed only after mu_ is released, since the callback locks mu_ itself.
  ctx.RemoveCallback(cb);
  return out;
}

// The count rises under mu_ and every waiter is woken after; one of them takes the slot, the
// others sleep again.
void Slots::Release() {
  {
    std::lock_guard lk(mu_);
    ++free_;
  }
  cv_.notify_all();
}

Manager::Manager(connection::Manager& conn, bridge::Emitter* emitter, const core::Context& parent)
    : conn_(conn), emitter_(emitter), lifetime_(core::Context::WithCancel(parent)) {}

// The clients are moved out under mu_ and closed after it is released.
Manager::~Manager() {
  lifetime_.Cancel();
  std::map<std::string, std::shared_ptr<SftpClient>> clients;
  {
    std::lock_guard lk(mu_);
    clients.swap(clients_);
  }
  for (auto& [id, c] : clients) c->Close();
}

void Manager::Emit(const std::string& name, const nlohmann::json& payload) {
  if (emitter_) emitter_->Emit(name, payload);
}

// A failed open is not kept: after the waiters get the error, the next call opens again.
core::Result<std::shared_ptr<SftpClient>> Manager::GetSftp(const std::string& sid) {
  std::shared_ptr<Opening> op;
  bool mine = false;
  {
    std::lock_guard lk(mu_);
    if (auto it = clients_.find(sid); it != clients_.end()) {
      if (!it->second->Closed()) return it->second;
      // The server's side went away (its sftp process ended, the channel failed): a new
      // client on the same connection replaces it.
      clients_.erase(it);
    }
    if (auto it = opening_.find(sid); it != opening_.end()) {
      op = it->second;
    } else {
      op = std::make_shared<Opening>();
      opening_[sid] = op;
      mine = true;
    }
  }
  if (!mine) {
    // Another call is opening this session's client: its result is ours too.
    std::unique_lock lk(op->m);
    // The waiter gets the same Result as the opener, error included.
    op->cv.wait(lk, [&] { return op->done; });
    return op->result;
  }
  // Opened without mu_, so other sessions are not held up while the server answers.
  auto r = OpenClient(sid);
  bool orphan = false;
  {
    std::lock_guard lk(mu_);
    opening_.erase(sid);
    // A session that ended while its client was being opened does not keep it.
    orphan = r && !conn_.GetSession(sid);
    if (r && !orphan) clients_[sid] = *r;
  }
  if (orphan) (*r)->Close();
  {
    std::lock_guard lk(op->m);
    op->done = true;
    op->result = r;
  }
  op->cv.notify_all();
  return r;
}

core::Result<std::shared_ptr<SftpClient>> Manager::OpenClient(const std::string& sid) {
  if (!conn_.GetSession(sid)) return core::Fail(fmt::format("会话不存在: {}", sid));
  auto ssh = conn_.GetSSHClient(sid);
  if (!ssh) return core::FailWrap("获取 SSH 连接失败", ssh.error());
  auto link = (*ssh)->Connection();
  if (!link) return core::FailWrap("获取 SSH 连接失败", core::Error("SSH 连接不存在"));
  // Bounded: a server that never answers the version exchange must not hold callers forever.
  core::Context ctx = core::Context::WithTimeout(conn_.Lifetime(), kOpenTimeout);
  ClientLimits limits;
  {
    std::lock_guard lk(mu_);
    // Copied under mu_: SetClientLimits reaches only clients opened afterwards.
    limits = limits_;
  }
  auto c = SftpClient::Open(link, &ctx, limits);
  if (!c) return core::FailWrap("创建 SFTP 客户端失败", c.error());
  return *c;
}

void Manager::SetClientLimits(ClientLimits limits) {
  std::lock_guard lk(mu_);
  limits_ = limits;
}

void Manager::CloseSession(const std::string& sid) {
  std::shared_ptr<SftpClient> c;
  {
    std::lock_guard lk(mu_);
    if (auto it = clients_.find(sid); it != clients_.end()) {
      c = std::move(it->second);
      clients_.erase(it);
    }
    // sem_mu_ is taken while mu_ is held; any other path that takes both must keep this order.
    std::lock_guard sl(sem_mu_);
    sems_.erase(sid);
  }
  // Closing waits on nothing remote; outside the lock all the same.
  if (c) c->Close();
}

core::Result<std::vector<FileInfo>> Manager::ListRemote(const std::string& sid,
                                                        const std::string& dir_arg,
                                                        const core::Context* ctx) {
  // An empty argument lists the server's starting folder, and entries then carry bare names.
  std::string dir = dir_arg.empty() ? "." : dir_arg;
  if (auto st = CheckRemotePath(dir); !st) return core::FailWrap("读取远程目录失败", st.error());
  auto c = GetSftp(sid);
  if (!c) return core::Fail(c.error());
  auto entries = (*c)->ReadDir(dir, ctx);
  if (!entries) return core::FailWrap("读取远程目录失败", entries.error());
  std::vector<FileInfo> out;
  out.reserve(entries->size());
  for (const auto& e : *entries) out.push_back(InfoOf(e.name, JoinRemote(dir, e.name), e.attrs));
  return out;
}

core::Result<std::string> Manager::HomeDir(const std::string& sid) {
  auto c = GetSftp(sid);
  if (!c) return core::Fail(c.error());
  // Resolves the folder the server's sftp session starts in.
  return (*c)->RealPath(".");
}

core::Status Manager::MakeDirRemote(const std::string& sid, const std::string& path) {
  if (auto st = CheckRemotePath(path); !st) return st;
  auto c = GetSftp(sid);
  if (!c) return core::Fail(c.error());
  // Works like "mkdir -p": "/a/b" tries "/a" then "/a/b", and "a/b" tries "a" then "a/b".
  if (auto a = (*c)->Stat(path); a && a->IsDir()) return core::Ok();
  // Each missing parent in turn; one that exists (as a folder) is passed over.
  std::string cur = path.front() == '/' ? "/" : "";
  auto parts = SplitRel(path);
  for (size_t i = 0; i < parts.size(); ++i) {
    cur = cur.empty() ? parts[i] : JoinRemote(cur, parts[i]);
    auto mk = (*c)->MkdirCode(cur, 0755);
    if (mk) continue;
    // A failed mkdir is looked up: an existing folder is passed over, anything else there is
    // refused, and otherwise the mkdir error itself is returned.
    auto a = (*c)->Stat(cur);
    if (a && a->IsDir()) continue;
    if (a) return core::Fail(fmt::format("mkdir {}: 已存在且不是目录", cur));
    return core::Fail(mk.error().err);
  }
  return core::Ok();
}

core::Status Manager::CreateFileRemote(const std::string& sid, const std::string& path) {
  if (auto st = CheckRemotePath(path); !st) return st;
  auto c = GetSftp(sid);
  if (!c) return core::Fail(c.error());
  if (auto st = RefuseSpecial(**c, path); !st) return st;
  // An existing file is cut to empty; RefuseSpecial has already checked the path.
  auto h = (*c)->OpenFile(path, kOpenWrite | kOpenCreate | kOpenTruncate, 0644);
  if (!h) return core::Fail(h.error());
  return (*c)->CloseHandle(*h);
}

core::Status Manager::RenameRemote(const std::string& sid, const std::string& from,
                                   const std::string& to, bool overwrite) {
  if (from == to) return core::Fail("源和目标路径相同");
  // The slash keeps "/a" and "/ab" apart while refusing "/a" into "/a/b" and the reverse.
  if (to.rfind(from + "/", 0) == 0 || from.rfind(to + "/", 0) == 0) {
    return core::Fail("不能在自身的子目录之间移动");
  }
  if (auto st = CheckRemotePath(from); !st) return st;
  if (auto st = CheckRemotePath(to); !st) return st;
  auto c = GetSftp(sid);
  if (!c) return core::Fail(c.error());
  // LStat, so a link as source is renamed itself and a dangling link still counts as existing.
  if (auto a = (*c)->LStat(from); !a) return core::FailWrap("源路径不存在", a.error());
  // The plain rename refuses an existing target; the replacing one runs only after the user
  // confirmed overwriting it.
  return overwrite ? (*c)->ReplaceRename(from, to) : (*c)->Rename(from, to);
}

core::Status Manager::RemoveTree(const std::shared_ptr<SftpClient>& c, const std::string& path,
                                 int depth) {
  if (depth > kMaxRemoveDepth) return core::Fail(fmt::format("remove {}: 目录层级过深", path));
  // LStat, so a link to a folder is removed as a link and its target is left alone.
  auto a = c->LStat(path);
  if (!a) return core::Fail(a.error());
  if (!a->IsDir()) return c->Remove(path);
  auto entries = c->ReadDir(path);
  if (!entries) return core::Fail(entries.error());
  for (const auto& e : *entries) {
    if (!SafeEntryName(e.name)) continue;  // never a path out of this folder
    // The first failure stops the walk and leaves the rest of the tree in place.
    if (auto st = RemoveTree(c, JoinRemote(path, e.name), depth + 1); !st) return st;
  }
  // The folder goes last, after its entries.
  return c->Rmdir(path);
}

core::Status Manager::RemoveAll(const std::string& sid, const std::string& path) {
  if (auto st = CheckRemotePath(path); !st) return st;
  auto c = GetSftp(sid);
  if (!c) return core::Fail(c.error());
  return RemoveTree(*c, path, 0);
}

core::Status Manager::DeleteRemote(const std::string& sid, const std::string& path) {
  if (auto st = CheckRemotePath(path); !st) return st;
  auto c = GetSftp(sid);
  if (!c) return core::Fail(c.error());
  auto a = (*c)->LStat(path);
  if (!a) return core::Fail(a.error());
  // A folder is removed with Rmdir, never walked as RemoveTree does.
  return a->IsDir() ? (*c)->Rmdir(path) : (*c)->Remove(path);
}

core::Result<std::string> Manager::ReadFileRemote(const std::string& sid, const std::string& path) {
  if (auto st = CheckRemotePath(path); !st) return core::FailWrap("打开远程文件失败", st.error());
  auto c = GetSftp(sid);
  if (!c) return core::Fail(c.error());
  // A FIFO or a device would block the server's (single) sftp process on open or read.
  auto pre = (*c)->Stat(path);
  if (!pre) return core::FailWrap("打开远程文件失败", pre.error());
  if (!pre->IsRegular()) {
    return core::FailWrap("打开远程文件失败", core::Error(fmt::format("{} 不是普通文件", path)));
  }
  auto h = (*c)->OpenFile(path, kOpenRead);
  if (!h) return core::FailWrap("打开远程文件失败", h.error());
  struct Closer {
    SftpClient& c;
    const std::string& h;
    ~Closer() { c.CloseHandleNoWait(h); }
  } closer{**c, *h};
  auto a = (*c)->FStat(*h);
  if (!a) return core::FailWrap("读取文件信息失败", a.error());
  uint64_t size = a->size.value_or(0);
  // The size from FStat refuses large files before any data is read.
  if (size > kEditorMaxBytes) {
    return core::Fail(fmt::format("文件过大 ({:.1f} MB)，超过编辑器上限 {} MB。请用专业工具打开",
                                  static_cast<double>(size) / 1024.0 / 1024.0,
                                  kEditorMaxBytes / 1024 / 1024));
  }
  auto data = (*c)->ReadUpTo(*h, size, kEditorMaxBytes);
  if (!data) return core::FailWrap("读取远程文件失败", data.error());
  // Checked again on what was read, since the file may change between FStat and the read.
  if (data->size() > kEditorMaxBytes) {
    return core::Fail(
        fmt::format("文件超过 {} MB 上限，未完整读取", kEditorMaxBytes / 1024 / 1024));
  }
  // Checked on the content itself, after the size limits.
  if (LooksBinary(*data)) return core::Fail("检测到二进制内容，不支持用文本编辑器打开");
  return std::move(*data);
}

core::Status Manager::WriteFileRemote(const std::string& sid, const std::string& path,
                                      const std::string& content) {
  if (auto st = CheckRemotePath(path); !st) return core::FailWrap("创建远程文件失败", st.error());
  auto c = GetSftp(sid);
  if (!c) return core::Fail(c.error());
  if (auto st = RefuseSpecial(**c, path); !st)
    return core::FailWrap("创建远程文件失败", st.error());
  // Through a temporary renamed over the file, as an upload: a connection lost midway leaves
  // the old content whole.
  size_t off = 0;
  bool in_place = false;
  auto st = PutRemote(
      *c, sid, path, 0644, content.size(),
      [&](char* buf, size_t n) -> core::Result<size_t> {
        size_t k = std::min(n, content.size() - off);
        std::memcpy(buf, content.data() + off, k);
        off += k;
        return k;
      },
      nullptr, lifetime_, &in_place);
  if (!st) return core::FailWrap("写入远程文件失败", st.error());
  return core::Ok();
}

core::Result<std::vector<FileInfo>> Manager::ListLocal(const std::string& dir_arg) {
  auto dir = ExpandHome(dir_arg);
  if (!dir) return core::Fail(dir.error());
  if (auto st = CheckLocalPath(*dir); !st) return core::FailWrap("读取本地目录失败", st.error());
  DIR* d = ::opendir(dir->c_str());
  if (!d) return core::FailWrap("读取本地目录失败", core::Error(Errno("open", *dir, errno)));
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(std::move(n));
  }
  ::closedir(d);
  // Sorted by byte order, so the list does not depend on readdir's order.
  std::sort(names.begin(), names.end());
  std::vector<FileInfo> out;
  for (const auto& n : names) {
    std::string p = core::JoinPath(*dir, n);
    struct stat st {};
    // lstat, so links are shown as links ("l") with their own size and time.
    if (::lstat(p.c_str(), &st) != 0) continue;  // gone or unreadable: left out
    FileInfo f;
    f.name = n;
    f.path = p;
    f.size = st.st_size;
    f.mode = ModeText(st.st_mode);
    // Nanoseconds kept here, where remote entries carry whole seconds only.
    f.mod_time = core::SysTime(std::chrono::seconds(st.st_mtim.tv_sec)) +
                 std::chrono::duration_cast<core::SysTime::duration>(
                     std::chrono::nanoseconds(st.st_mtim.tv_nsec));
    f.is_dir = S_ISDIR(st.st_mode);
    out.push_back(std::move(f));
  }
  return out;
}

core::Status Manager::DeleteLocal(const std::string& path) {
  if (auto st = CheckLocalPath(path); !st) return st;
  if (path.empty()) return core::Fail("无效的路径");
  // ::remove deletes a file or an empty folder; errno then goes into the message.
  if (::remove(path.c_str()) != 0) return core::Fail(Errno("remove", path, errno));
  return core::Ok();
}

core::Status Manager::MakeDirLocal(const std::string& path) {
  if (auto st = CheckLocalPath(path); !st) return st;
  return MakeLocalDirs(path);
}

}  // namespace files
