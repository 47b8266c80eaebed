/*
 * Opens folders and web links with xdg-open. XdgOpener and OpenWebLink both check their input
 * first (ResolveFolder and FileUri, or CheckWebLink), look up xdg-open on the search path, and
 * hand a two-element argv either to the injected Launcher or to StartDetached. StartDetached
 * double-forks so the program runs in its own session with no shell in between, and reports only
 * whether exec succeeded.
 */
#include "platform/open_folder.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/paths.h"
#include "platform/exec_lookup.h"

extern char** environ;

namespace platform {

namespace {

constexpr size_t kMaxPathBytes = PATH_MAX;

// Double fork: the intermediate child starts a new session, forks the program and exits at
// once, so the program is adopted by init and never becomes a zombie of ours. Only
// async-signal-safe calls between fork and exec.
core::Status StartDetached(const std::vector<std::string>& args,
                           std::string_view failure = "启动文件管理器失败") {
  // execve needs mutable char pointers, so the strings are copied and pointed into; all of this is
  // built before fork so the children only make async-signal-safe calls.
  std::vector<std::string> copy = args;
  std::vector<char*> argv;
  for (auto& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);

  // A close-on-exec pipe tells whether the grandchild's exec failed (it writes errno) or
  // succeeded (the pipe just closes).
  int p[2];
  // Close-on-exec is set on both ends so the pipe also stays out of any other program this process
  // starts.
  if (::pipe2(p, O_CLOEXEC) != 0) {
    return core::Fail(fmt::format("{}: {}", failure, std::strerror(errno)));
  }
  pid_t mid = ::fork();
  if (mid < 0) {
    int e = errno;
    ::close(p[0]);
    ::close(p[1]);
    return core::Fail(fmt::format("{}: {}", failure, std::strerror(e)));
  }
  // The intermediate child calls setsid to lead a new session, so the launched program is cut off
  // from our controlling terminal.
  if (mid == 0) {
    ::close(p[0]);
    ::setsid();
    pid_t child = ::fork();
    if (child < 0) {
      int e = errno;
      (void)!::write(p[1], &e, sizeof e);
      ::_exit(1);
    }
    if (child == 0) {
      // Standard input, output and error go to /dev/null so the program neither reads nor writes
      // our terminal; if /dev/null cannot be opened they stay as inherited.
      int null = ::open("/dev/null", O_RDWR);
      if (null >= 0) {
        ::dup2(null, 0);
        ::dup2(null, 1);
        ::dup2(null, 2);
        // The descriptor is closed only when it is not itself one of 0, 1 or 2.
        if (null > 2) ::close(null);
      }
      ::execve(argv[0], argv.data(), environ);
      // Reached only when execve failed; its errno goes into the pipe, and 127 is the usual code
      // for a command that could not run.
      int e = errno;
      (void)!::write(p[1], &e, sizeof e);
      ::_exit(127);
    }
    ::_exit(0);
  }
  ::close(p[1]);
  // Reaps the intermediate child, which exits right after its fork, so this wait is short.
  int status = 0;
  while (::waitpid(mid, &status, 0) < 0 && errno == EINTR) {
  }
  // The read ends once every write end closes: the intermediate's at _exit, the grandchild's at
  // exec (close-on-exec) or exit. Zero bytes means exec succeeded.
  int child_errno = 0;
  ssize_t n;
  while ((n = ::read(p[0], &child_errno, sizeof child_errno)) < 0 && errno == EINTR) {
  }
  ::close(p[0]);
  // Any bytes read carry the errno of a failed fork or exec.
  if (n > 0) {
    return core::Fail(fmt::format("{}: {}", failure, std::strerror(child_errno)));
  }
  return core::Ok();
}

class XdgOpener final : public FolderOpener {
 public:
  explicit XdgOpener(Launcher launch) : launch_(std::move(launch)) {}

  core::Status Open(const std::string& dir) override {
    auto folder = ResolveFolder(dir);
    if (!folder) return std::unexpected(folder.error());
    std::string prog = "xdg-open";
    if (!launch_) {
      // Only without an injected launcher is the real path looked up: StartDetached uses execve,
      // which does not search PATH.
      auto found = LookPath("xdg-open");
      if (!found) return core::Fail("启动文件管理器失败: 找不到 xdg-open");
      prog = *found;
    }
    std::vector<std::string> argv = {prog, FileUri(*folder)};
    return launch_ ? launch_(argv) : StartDetached(argv);
  }

 private:
  Launcher launch_;
};

}  // namespace

// Shared by OpenWebLink; OpenWebLink runs this check before calling any launcher, injected or
// real.
core::Status CheckWebLink(std::string_view url) {
  constexpr size_t kMaxLinkBytes = 8 * 1024;
  if (url.empty() || url.size() > kMaxLinkBytes) return core::Fail("链接无效");
  // Any byte from 0 to 0x20, or DEL, rejects the link, so it has no blanks or control characters
  // and stays one argument.
  for (unsigned char c : url) {
    if (c <= 0x20 || c == 0x7f) return core::Fail("链接无效");
  }
  auto starts = [&](std::string_view scheme) {
    if (url.size() <= scheme.size()) return false;
    for (size_t i = 0; i < scheme.size(); ++i) {
      char c = url[i];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      if (c != scheme[i]) return false;
    }
    return true;
  };
  if (!starts("http://") && !starts("https://") && !starts("mailto:"))
    return core::Fail("链接无效");
  return core::Ok();
}

core::Status OpenWebLink(const std::string& url, Launcher launch) {
  if (auto ok = CheckWebLink(url); !ok) return ok;
  std::string prog = "xdg-open";
  if (!launch) {
    auto found = LookPath("xdg-open");
    if (!found) return core::Fail("打开链接失败: 找不到 xdg-open");
    prog = *found;
  }
  std::vector<std::string> argv = {prog, url};
  return launch ? launch(argv) : StartDetached(argv, "打开链接失败");
}

core::Result<std::string> ResolveFolder(std::string_view path) {
  if (path.empty()) return core::Fail("目录为空");
  if (path.size() > kMaxPathBytes) return core::Fail("目录路径过长");
  if (path.find('\0') != std::string_view::npos) return core::Fail("目录路径无效");
  std::string p(path);
  // Only "~" and "~/..." expand; "~user" stays as written and then fails the absolute check, as
  // does "~" when the home folder is unknown or empty.
  if (p == "~" || p.rfind("~/", 0) == 0) {
    auto home = core::HomeDir();
    if (home && !home->empty()) p = p == "~" ? *home : core::JoinPath(*home, p.substr(2));
  }
  if (p.front() != '/') return core::Fail(fmt::format("目录必须是绝对路径: {}", p));
  // realpath requires a PATH_MAX-byte buffer when one is given.
  char buf[PATH_MAX];
  if (::realpath(p.c_str(), buf) == nullptr) {
    return core::FailWrap("目录不存在",
                          core::Error(fmt::format("realpath {}: {}", p, std::strerror(errno))));
  }
  std::string real = buf;
  struct stat st {};
  if (::stat(real.c_str(), &st) != 0) {
    return core::FailWrap("目录不存在",
                          core::Error(fmt::format("stat {}: {}", real, std::strerror(errno))));
  }
  // A non-folder is replaced by its parent: /home/a/notes.txt gives /home/a, and /vmlinuz gives /.
  if (!S_ISDIR(st.st_mode)) {
    size_t slash = real.rfind('/');
    real = slash == 0 ? "/" : real.substr(0, slash);
  }
  return real;
}

// Every other byte becomes % and two uppercase hex digits, e.g. a space (0x20) gives %20, so a
// UTF-8 name is encoded byte by byte.
std::string FileUri(std::string_view absolute_path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out = "file://";
  for (unsigned char c : absolute_path) {
    bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                c == '-' || c == '.' || c == '_' || c == '~' || c == '/';
    if (keep) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

std::unique_ptr<FolderOpener> NewFolderOpener(Launcher launch) {
  return std::make_unique<XdgOpener>(std::move(launch));
}

}  // namespace platform
