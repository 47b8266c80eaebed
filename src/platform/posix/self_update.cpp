/*
 * Lets the program replace its own executable on Linux, find its path and arguments through /proc,
 * and start a detached process. ReplaceExecutable writes the new file beside the old one as a
 * synced copy and keeps the old one as a backup through a hard link or copy. It renames the new
 * file over the executable and syncs the directory so the rename itself lasts. WriteFileSynced
 * uses the same write, fsync and rename order for small files. Failures return a Status carrying
 * errno's text, and temporary files are unlinked on the failing path.
 */
#include "platform/self_update.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

extern char** environ;

namespace platform {
namespace {

// Reads errno when called, so it must come right after the failing call; CopySynced builds it
// before close.
core::Error Errno(const std::string& what) {
  return core::Error(fmt::format("{}: {}", what, std::strerror(errno)));
}

// An fsync on the directory makes a rename inside it durable; a bare name like "app" has an empty
// parent and uses ".".
core::Status SyncDirOf(const std::string& path) {
  std::string dir = std::filesystem::path(path).parent_path().string();
  int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return core::Fail(Errno("open " + dir));
  int rc = ::fsync(fd);
  ::close(fd);
  if (rc != 0) return core::Fail(Errno("fsync " + dir));
  return core::Ok();
}

// Copies src to a new file dst (refused when dst exists) with mode, synced.
core::Status CopySynced(const std::string& src, const std::string& dst, mode_t mode) {
  int in = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return core::Fail(Errno("open " + src));
  // O_EXCL makes an existing dst an error, which is why callers unlink their temporary names
  // first.
  int out = ::open(dst.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (out < 0) {
    auto e = Errno("create " + dst);
    ::close(in);
    return core::Fail(e);
  }
  char buf[65536];
  core::Status st;
  while (true) {
    ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      st = core::Fail(Errno("read " + src));
      break;
    }
    if (n == 0) break;
    // Loops over partial writes; its break leaves only this inner loop, so the check after it ends
    // the outer one.
    for (ssize_t off = 0; off < n;) {
      ssize_t w = ::write(out, buf + off, static_cast<size_t>(n - off));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) {
        st = core::Fail(Errno("write " + dst));
        break;
      }
      off += w;
    }
    if (!st) break;
  }
  // open's mode is reduced by the umask, so fchmod sets the exact bits.
  if (st && ::fchmod(out, mode) != 0) st = core::Fail(Errno("chmod " + dst));
  if (st && ::fsync(out) != 0) st = core::Fail(Errno("fsync " + dst));
  ::close(in);
  // A close error counts only when nothing failed earlier, so the first error is kept.
  if (::close(out) != 0 && st) st = core::Fail(Errno("close " + dst));
  // A partly written dst is removed, so no incomplete copy is left behind.
  if (!st) ::unlink(dst.c_str());
  return st;
}

}  // namespace

std::string PackageManagerOwning(const std::string& exe, const std::string& marker) {
  if (!exe.starts_with("/usr/")) return "";
  std::error_code ec;
  // Names dpkg only for paths under /usr/ whose marker file exists; the error_code form turns a
  // missing marker into false.
  return std::filesystem::is_regular_file(marker, ec) ? "dpkg" : "";
}

core::Result<std::string> ExecutablePath() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return core::Fail("找不到当前程序路径: " + ec.message());
  return p.string();
}

std::vector<std::string> ProcessArguments() {
  std::vector<std::string> out;
  int fd = ::open("/proc/self/cmdline", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return out;
  std::string text;
  char buf[4096];
  ssize_t n;
  while (text.size() < (1u << 20) && (n = ::read(fd, buf, sizeof buf)) > 0) text.append(buf, n);
  ::close(fd);
  size_t b = 0;
  bool first = true;
  while (b < text.size()) {
    size_t e = text.find('\0', b);
    if (e == std::string::npos) e = text.size();
    if (!first) out.push_back(text.substr(b, e - b));
    first = false;
    // Splits on NUL and drops the program name. "prog\0-v\0x\0" gives {"-v", "x"}; the final NUL
    // leaves b at the end, so no empty entry follows.
    b = e + 1;
  }
  return out;
}

core::Status ReplaceExecutable(const std::string& exe, const std::string& package) {
  const std::string fresh = exe + ".new";
  const std::string backup = exe + ".bak";
  // Made beside the backup's final name; a leftover is swept at the next start (".new").
  const std::string backup_tmp = exe + ".bak.new";
  ::unlink(fresh.c_str());
  ::unlink(backup_tmp.c_str());
  if (auto st = CopySynced(package, fresh, 0755); !st) {
    return core::FailWrap("写入新版本失败", st.error());
  }
  // The backup is the old file itself (a second name for it), or a synced copy where the file
  // system has no hard links.
  if (::link(exe.c_str(), backup_tmp.c_str()) != 0) {
    struct stat st {};
    // Keeps the permission bits with setuid and sticky, or 0755 when stat fails.
    mode_t mode = ::stat(exe.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0755;
    if (auto c = CopySynced(exe, backup_tmp, mode); !c) {
      ::unlink(fresh.c_str());
      return core::FailWrap("备份当前版本失败", c.error());
    }
  }
  // rename swaps the name in one step; a process already running keeps the old file's contents.
  if (::rename(fresh.c_str(), exe.c_str()) != 0) {
    auto e = Errno("rename " + fresh);
    ::unlink(fresh.c_str());
    ::unlink(backup_tmp.c_str());
    return core::FailWrap("写入新版本失败", e);
  }
  // The new program is in place; the backup takes its final name (an older one goes).
  if (::rename(backup_tmp.c_str(), backup.c_str()) != 0) ::unlink(backup_tmp.c_str());
  (void)SyncDirOf(exe);
  return core::Ok();
}

// Starts argv[0] as a path, with no PATH search, in a new session with nothing blocked and stdin
// on /dev/null; stdout and stderr are inherited and the child is not waited for.
core::Status StartDetached(const std::vector<std::string>& argv) {
  if (argv.empty()) return core::Fail("没有要启动的程序");
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawnattr_t attr;
  posix_spawn_file_actions_t fa;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  pid_t pid = 0;
  int rc = ::posix_spawn(&pid, args[0], &fa, &attr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return core::Fail(fmt::format("启动 {} 失败: {}", argv[0], std::strerror(rc)));
  return core::Ok();
}

// O_TRUNC overwrites a leftover temporary; path is replaced only after its contents are synced, so
// a reader sees the old file or the whole new one.
core::Status WriteFileSynced(const std::string& path, const std::string& text, unsigned mode) {
  std::string tmp = path + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return core::Fail(Errno("create " + tmp));
  core::Status st;
  for (size_t off = 0; off < text.size();) {
    ssize_t w = ::write(fd, text.data() + off, text.size() - off);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) {
      st = core::Fail(Errno("write " + tmp));
      break;
    }
    off += static_cast<size_t>(w);
  }
  if (st && ::fchmod(fd, mode) != 0) st = core::Fail(Errno("chmod " + tmp));
  if (st && ::fsync(fd) != 0) st = core::Fail(Errno("fsync " + tmp));
  ::close(fd);
  if (st && ::rename(tmp.c_str(), path.c_str()) != 0) st = core::Fail(Errno("rename " + tmp));
  if (!st) ::unlink(tmp.c_str());
  return st;
}

}  // namespace platform
