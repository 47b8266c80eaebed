#include "platform/process.h"

#include <errno.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>

namespace platform {
namespace {

std::string ErrnoText(int err) { return fmt::format("{} (errno {})", strerror(err), err); }

// A descriptor closed when the last holder lets go (the context's callback may outlive the
// call that registered it by a moment).
struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  ~Fd() {
    if (fd >= 0) close(fd);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
};

[[noreturn]] void RunChild(const std::vector<char*>& argv, int devnull, int out) {
  setpgid(0, 0);
  dup2(devnull, 0);
  dup2(out, 1);
  dup2(out, 2);
  if (close_range(3, ~0U, 0) != 0) {
    for (int fd = 3; fd < 4096; ++fd) close(fd);
  }
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig != SIGKILL && sig != SIGSTOP) sigaction(sig, &dfl, nullptr);
  }
  execv(argv[0], argv.data());
  _exit(127);
}

}  // namespace

core::Result<ProcessRun> RunProcess(const core::Context& ctx, const std::vector<std::string>& args,
                                    size_t max_output) {
  if (args.empty()) return core::Fail("启动进程失败: 没有程序");
  std::vector<std::string> store = args;
  std::vector<char*> argv;
  for (auto& s : store) argv.push_back(s.data());
  argv.push_back(nullptr);

  int p[2];
  if (pipe2(p, O_CLOEXEC) != 0) return core::Fail("启动进程失败: pipe: " + ErrnoText(errno));
  Fd rd(p[0]);
  Fd wr(p[1]);
  Fd devnull(open("/dev/null", O_RDWR | O_CLOEXEC));
  if (devnull.fd < 0) return core::Fail("启动进程失败: /dev/null: " + ErrnoText(errno));
  auto wake = std::make_shared<Fd>(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (wake->fd < 0) return core::Fail("启动进程失败: eventfd: " + ErrnoText(errno));

  pid_t pid = fork();
  if (pid < 0) return core::Fail("启动进程失败: fork: " + ErrnoText(errno));
  if (pid == 0) RunChild(argv, devnull.fd, wr.fd);
  setpgid(pid, pid);  // also here, so the group exists before any kill below
  close(wr.fd);
  wr.fd = -1;
  fcntl(rd.fd, F_SETFL, O_NONBLOCK);
  Fd exited(static_cast<int>(syscall(SYS_pidfd_open, pid, 0)));

  uint64_t cb = ctx.OnDone([wake] {
    uint64_t one = 1;
    (void)!write(wake->fd, &one, sizeof one);
  });

  ProcessRun run;
  bool killed = false;
  auto kill_group = [&] {
    if (!killed) kill(-pid, SIGKILL);
    killed = true;
  };
  char buf[65536];
  // Reads what the pipe holds now; false at end of stream.
  auto drain = [&]() -> bool {
    while (true) {
      ssize_t n = read(rd.fd, buf, sizeof buf);
      if (n > 0) {
        size_t room = max_output - std::min(max_output, run.output.size());
        run.output.append(buf, std::min(room, static_cast<size_t>(n)));
        if (static_cast<size_t>(n) > room) {
          run.truncated = true;
          kill_group();
          return false;
        }
        continue;
      }
      if (n == 0) return false;
      if (errno == EINTR) continue;
      return errno == EAGAIN;
    }
  };
  bool open_stream = true;
  while (true) {
    // Without a process descriptor (an old kernel) the end of the output stands for the end
    // of the program.
    if (!open_stream && exited.fd < 0) break;
    pollfd fds[3] = {{wake->fd, POLLIN, 0}, {exited.fd, POLLIN, 0}, {rd.fd, POLLIN, 0}};
    nfds_t nfds = open_stream ? 3 : 2;
    if (poll(fds, nfds, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (open_stream && fds[2].revents) {
      open_stream = drain();
      if (run.truncated) break;
    }
    if (fds[0].revents) {
      run.cancelled = true;
      kill_group();
      break;
    }
    if (fds[1].revents) {
      // The program ended: take what it wrote, not what its background children may add.
      if (open_stream) drain();
      break;
    }
  }
  ctx.RemoveCallback(cb);

  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) {
    run.exit_code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    run.term_signal = WTERMSIG(status);
  }
  if (run.cancelled || run.truncated) kill(-pid, SIGKILL);  // whatever of the group is left
  return run;
}

}  // namespace platform
