#include "platform/open_folder.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include <fmt/format.h>

#include "platform/exec_lookup.h"

extern char** environ;

namespace platform {

namespace {

class XdgOpener final : public FolderOpener {
 public:
  core::Status Open(const std::string& dir) override {
    auto prog = LookPath("xdg-open");
    if (!prog) return core::Fail("启动文件管理器失败: 找不到 xdg-open");
    std::string arg0 = "xdg-open";
    std::string arg1 = dir;
    std::vector<char*> argv = {arg0.data(), arg1.data(), nullptr};

    // A close-on-exec pipe tells whether the grandchild's exec failed (it writes errno) or
    // succeeded (the pipe just closes).
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) {
      return core::Fail(fmt::format("启动文件管理器失败: {}", std::strerror(errno)));
    }
    // Double fork: the intermediate child starts a new session, forks the opener and exits at
    // once, so the opener is adopted by init and never becomes a zombie of ours. Only
    // async-signal-safe calls between fork and exec.
    pid_t mid = ::fork();
    if (mid < 0) {
      int e = errno;
      ::close(p[0]);
      ::close(p[1]);
      return core::Fail(fmt::format("启动文件管理器失败: {}", std::strerror(e)));
    }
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
        int null = ::open("/dev/null", O_RDWR);
        if (null >= 0) {
          ::dup2(null, 0);
          ::dup2(null, 1);
          ::dup2(null, 2);
          if (null > 2) ::close(null);
        }
        ::execve(prog->c_str(), argv.data(), environ);
        int e = errno;
        (void)!::write(p[1], &e, sizeof e);
        ::_exit(127);
      }
      ::_exit(0);
    }
    ::close(p[1]);
    int status = 0;
    while (::waitpid(mid, &status, 0) < 0 && errno == EINTR) {
    }
    int child_errno = 0;
    ssize_t n;
    while ((n = ::read(p[0], &child_errno, sizeof child_errno)) < 0 && errno == EINTR) {
    }
    ::close(p[0]);
    if (n > 0) {
      return core::Fail(fmt::format("启动文件管理器失败: {}", std::strerror(child_errno)));
    }
    return core::Ok();
  }
};

}  // namespace

std::unique_ptr<FolderOpener> NewFolderOpener() { return std::make_unique<XdgOpener>(); }

}  // namespace platform
