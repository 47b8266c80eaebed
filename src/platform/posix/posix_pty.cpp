/*
 * Starts a program on a new pseudo-terminal and gives the caller non-blocking reads, writes,
 * resizes and waits on it. Start builds the child's argv and environment before fork, forks, and
 * learns through a close-on-exec pipe whether execve failed. On success it wraps the master side,
 * two eventfds and the pid in a PosixPty. The child is watched through a pidfd and collected by
 * TryReap when the kernel has one; otherwise a waiter thread collects it and writes an eventfd.
 * mu_ guards the child's end state so SignalChild never hits a collected pid, and fd_mu_ is held
 * shared by descriptor users and exclusively by Close.
 */
#include "platform/posix/posix_pty.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include <fmt/format.h>

// The parent's environment, which MakePlan copies as the base of the child's.
extern char** environ;

namespace platform {

namespace {

// Takes the code as an argument, so callers can capture errno before a later call such as close
// overwrites it.
std::string ErrnoText(int err) { return fmt::format("{} (errno {})", strerror(err), err); }

// Everything the child needs, built before fork: after fork only async-signal-safe calls.
struct ChildPlan {
  // Owns the strings; argv and envp point into them, so neither store may change once those
  // pointers are taken.
  std::vector<std::string> argv_store;
  std::vector<std::string> env_store;
  std::vector<char*> argv;
  std::vector<char*> envp;
  std::string path;
  std::string workdir;
};

// Copies each inherited variable whose key is not in spawn.env, then appends spawn.env, so an
// override replaces the inherited entry instead of doubling it. Example: inherited PATH=/usr/bin
// and spawn.env {PATH: /x} give one PATH=/x, placed at the end.
ChildPlan MakePlan(const PtySpawn& spawn) {
  ChildPlan p;
  p.path = spawn.path;
  p.workdir = spawn.workdir;
  // An empty argv falls back to the path alone as argv[0].
  p.argv_store = spawn.argv.empty() ? std::vector<std::string>{spawn.path} : spawn.argv;
  for (char** e = environ; e && *e; ++e) {
    std::string_view kv(*e);
    // An entry with no '=' gives npos here, and substr then takes the whole entry as the key.
    size_t eq = kv.find('=');
    std::string_view key = kv.substr(0, eq);
    bool overridden = false;
    for (const auto& [k, v] : spawn.env) overridden = overridden || key == k;
    if (!overridden) p.env_store.emplace_back(kv);
  }
  for (const auto& [k, v] : spawn.env) p.env_store.push_back(k + "=" + v);
  // Pointers are taken only after both stores are complete, since growing a vector can move its
  // strings and change their data().
  for (auto& s : p.argv_store) p.argv.push_back(s.data());
  p.argv.push_back(nullptr);
  for (auto& s : p.env_store) p.envp.push_back(s.data());
  p.envp.push_back(nullptr);
  return p;
}

// Either execve replaces this process, or the child reports execve's errno on err_pipe and exits
// with 127; it never returns to the caller.
[[noreturn]] void RunChild(const ChildPlan& plan, int slave, int err_pipe) {
  // A fresh session whose controlling terminal is the pty.
  setsid();
  // TIOCSCTTY works here because setsid just made this process a session leader with no
  // controlling terminal.
  ioctl(slave, TIOCSCTTY, 0);
  // The slave becomes stdin, stdout and stderr; the original slave descriptor is close-on-exec and
  // goes away at exec.
  dup2(slave, 0);
  dup2(slave, 1);
  dup2(slave, 2);
  // Nothing but 0..2 may survive exec (err_pipe is close-on-exec already).
  if (close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
    // Fallback when close_range fails: closes each descriptor up to 4096 except err_pipe, which
    // must stay open to report an execve failure.
    for (int fd = 3; fd < 4096; ++fd) {
      if (fd != err_pipe) close(fd);
    }
  }
  sigset_t all;
  sigemptyset(&all);
  // A blocked mask and ignored signals would otherwise carry from the parent across execve into
  // the program.
  sigprocmask(SIG_SETMASK, &all, nullptr);
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) {
    // SIGKILL and SIGSTOP cannot have their action changed, so they are skipped.
    if (sig != SIGKILL && sig != SIGSTOP) sigaction(sig, &dfl, nullptr);
  }
  if (!plan.workdir.empty() && chdir(plan.workdir.c_str()) != 0) {
    // Stay where we are: a missing home directory must not stop the shell.
  }
  // On success the close-on-exec pipe end closes at exec and the parent's read sees end of stream.
  execve(plan.path.c_str(), plan.argv.data(), plan.envp.data());
  int err = errno;
  // Exactly sizeof(int) bytes mean failure to the parent; anything shorter counts as success.
  ssize_t ignored = write(err_pipe, &err, sizeof err);
  (void)ignored;
  _exit(127);
}

}  // namespace

// The platform-neutral entry point, which hands out the POSIX implementation.
core::Result<std::unique_ptr<Pty>> StartPty(const PtySpawn& spawn) { return PosixPty::Start(spawn); }

core::Result<std::unique_ptr<Pty>> PosixPty::Start(const PtySpawn& spawn) {
  // O_NOCTTY keeps the parent from taking the terminal as its own controlling terminal.
  int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master < 0) return core::Fail("posix_openpt: " + ErrnoText(errno));
  // Captures errno before close can change it, then closes the master so each early return leaks
  // nothing.
  auto fail_master = [&](std::string what) {
    int err = errno;
    close(master);
    return core::Fail(what + ": " + ErrnoText(err));
  };
  if (grantpt(master) != 0) return fail_master("grantpt");
  if (unlockpt(master) != 0) return fail_master("unlockpt");
  char name[128];
  if (ptsname_r(master, name, sizeof name) != 0) return fail_master("ptsname_r");
  struct winsize ws {};
  // Zero or negative sizes fall back to 80 columns and 25 rows; cols 0 and rows 40 give 80x40.
  ws.ws_col = static_cast<unsigned short>(spawn.cols > 0 ? spawn.cols : 80);
  ws.ws_row = static_cast<unsigned short>(spawn.rows > 0 ? spawn.rows : 25);
  if (ioctl(master, TIOCSWINSZ, &ws) != 0) return fail_master("TIOCSWINSZ");
  // Opened in the parent before fork, so an open failure is reported here and the child inherits a
  // ready descriptor.
  int slave = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (slave < 0) return fail_master(std::string("open ") + name);
  int pipefd[2];
  if (pipe2(pipefd, O_CLOEXEC) != 0) {
    close(slave);
    return fail_master("pipe2");
  }
  int wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  // nudge is created only when wake succeeded, so the single check below covers both failures.
  int nudge = wake < 0 ? -1 : eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (nudge < 0) {
    int err = errno;
    close(slave);
    close(pipefd[0]);
    close(pipefd[1]);
    if (wake >= 0) close(wake);
    // Restored after the closes, so fail_master reports eventfd's error and not close's.
    errno = err;
    return fail_master("eventfd");
  }
  auto cleanup = [&] {
    close(slave);
    close(pipefd[0]);
    close(pipefd[1]);
    close(wake);
    close(nudge);
    close(master);
  };

  ChildPlan plan = MakePlan(spawn);
  pid_t pid = fork();
  if (pid < 0) {
    int err = errno;
    cleanup();
    return core::Fail("fork: " + ErrnoText(err));
  }
  if (pid == 0) RunChild(plan, slave, pipefd[1]);

  // Both copies must go: with the pipe's write end still open here, the read below would never see
  // end of stream after a successful exec.
  close(slave);
  close(pipefd[1]);
  int child_err = 0;
  ssize_t got;
  do {
    // Blocks until exec closes the pipe (0 bytes) or the child writes its errno.
    got = read(pipefd[0], &child_err, sizeof child_err);
  } while (got < 0 && errno == EINTR);
  close(pipefd[0]);
  if (got == static_cast<ssize_t>(sizeof child_err)) {
    // exec failed: the child has already _exit()ed; collect it.
    int st;
    while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    close(wake);
    close(nudge);
    close(master);
    return core::Fail(fmt::format("exec {}: {}", spawn.path, ErrnoText(child_err)));
  }
  // Non-blocking from here on, so ReadNow returns kNothing and WriteNow returns 0 instead of
  // waiting.
  int fl = fcntl(master, F_GETFL);
  fcntl(master, F_SETFL, fl | O_NONBLOCK);
  std::unique_ptr<PosixPty> pty(new PosixPty(master, wake, nudge, pid));
  return std::unique_ptr<Pty>(std::move(pty));
}

// Uses a pidfd when pidfd_open succeeds; otherwise exit_fd_ becomes an eventfd and a waiter thread
// runs WaitLoop.
PosixPty::PosixPty(int master, int wake, int nudge, pid_t pid)
    : master_(master), wake_(wake), nudge_(nudge), pid_(pid) {
  // Only this process reaps the child, so the pid cannot have been reused yet.
  int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  if (pidfd >= 0) {
    fcntl(pidfd, F_SETFD, FD_CLOEXEC);
    exit_fd_ = pidfd;
    has_pidfd_ = true;
    return;
  }
  // If this eventfd also fails, exit_fd_ stays -1: poll ignores it and WaitLoop skips its write,
  // while WaitExitFor still wakes through reaped_cv_.
  exit_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  waiter_ = std::thread([this] { WaitLoop(); });
}

PosixPty::~PosixPty() { Close(); }

void PosixPty::WaitLoop() {
  // First wait without reaping, so that a pid that SignalChild sees as running cannot have
  // been reused by another process.
  siginfo_t info{};
  while (waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
  }
  {
    std::lock_guard lk(mu_);
    ended_ = true;
  }
  int st = 0;
  pid_t r;
  do {
    r = waitpid(pid_, &st, 0);
  } while (r < 0 && errno == EINTR);
  int code = 0;
  // A normal exit gives its code; a signal gives 128 plus its number, so SIGKILL (9) gives 137. If
  // waitpid fails, the code stays 0.
  if (r == pid_) {
    if (WIFEXITED(st)) code = WEXITSTATUS(st);
    else if (WIFSIGNALED(st)) code = 128 + WTERMSIG(st);
  }
  {
    std::lock_guard lk(mu_);
    reaped_ = true;
    status_ = code;
  }
  reaped_cv_.notify_all();
  // Makes exit_fd_ readable, which wakes a Poll that watches for the exit.
  if (exit_fd_ >= 0) {
    uint64_t one = 1;
    ssize_t ignored = write(exit_fd_, &one, sizeof one);
    (void)ignored;
  }
}

// Without a pidfd this only reports what the waiter thread has recorded.
bool PosixPty::TryReap() {
  std::lock_guard lk(mu_);
  if (reaped_ || !has_pidfd_) return reaped_;
  // Collected under mu_: SignalChild, under the same lock, never signals a pid (or group)
  // that was already given back and maybe reused.
  siginfo_t info{};
  int r;
  do {
    r = waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r < 0) {
    // ECHILD: nothing left to collect (someone reaped it behind our back).
    if (errno != ECHILD) return false;
  } else if (info.si_pid != pid_) {
    // info was zeroed, so si_pid stays 0 when WNOHANG finds the child still running.
    return false;  // still running
  } else if (info.si_code == CLD_EXITED) {
    status_ = info.si_status;
  } else {
    // For a killed or dumped child, si_status holds the signal, giving the same 128-plus code as
    // WaitLoop.
    status_ = 128 + info.si_status;
  }
  ended_ = true;
  reaped_ = true;
  return true;
}

void PosixPty::SignalChild(int sig) {
  std::lock_guard lk(mu_);
  if (ended_) return;
  kill(-pid_, sig);  // the child leads its own process group
  // The direct kill reaches the child even if it is no longer in the group it started.
  kill(pid_, sig);
}

// Waits without limit, then returns status_, which is set together with reaped_.
int PosixPty::WaitExit() {
  WaitExitFor(std::chrono::milliseconds::max());
  std::lock_guard lk(mu_);
  return status_;
}

// Returns whether the child was collected within limit; milliseconds::max() means no limit.
bool PosixPty::WaitExitFor(std::chrono::milliseconds limit) {
  using Clock = std::chrono::steady_clock;
  const bool forever = limit == std::chrono::milliseconds::max();
  const auto until = forever ? Clock::time_point::max() : Clock::now() + limit;
  if (!has_pidfd_) {
    std::unique_lock lk(mu_);
    if (forever) {
      reaped_cv_.wait(lk, [&] { return reaped_; });
      return true;
    }
    return reaped_cv_.wait_until(lk, until, [&] { return reaped_; });
  }
  for (;;) {
    if (TryReap()) return true;
    int timeout = -1;
    if (!forever) {
      // Rounded up, so a remainder below one millisecond still polls once. Example: a 500 ms limit
      // with 120 ms gone gives a 380 ms poll; the cap of 60000 keeps the value within int.
      auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now()).count();
      if (left <= 0) return false;
      timeout = static_cast<int>(std::min<int64_t>(left, 60'000));
    }
    // The shared lock is taken again on each pass, so Close can take it exclusively between
    // passes.
    std::shared_lock fl(fd_mu_);
    if (fds_closed_) return TryReap();
    struct pollfd p = {exit_fd_, POLLIN, 0};
    (void)poll(&p, 1, timeout);
  }
}

bool PosixPty::Exited() { return TryReap(); }

// wake_ is never read, so once written every later Poll reports interrupted.
void PosixPty::Interrupt() {
  std::shared_lock fl(fd_mu_);
  if (fds_closed_) return;
  uint64_t one = 1;
  ssize_t ignored = write(wake_, &one, sizeof one);
  (void)ignored;
}

void PosixPty::Wake() {
  std::shared_lock fl(fd_mu_);
  if (fds_closed_) return;
  uint64_t one = 1;
  ssize_t ignored = write(nudge_, &one, sizeof one);
  (void)ignored;
}

// Waits on the terminal, both eventfds and, when watch.exit is set, exit_fd_; a descriptor of -1
// is skipped by poll.
PtyReady PosixPty::Poll(const PtyWatch& watch, int timeout_ms) {
  PtyReady out;
  std::shared_lock fl(fd_mu_);
  if (fds_closed_) {
    out.interrupted = true;
    return out;
  }
  short want = static_cast<short>((watch.read ? POLLIN : 0) | (watch.write ? POLLOUT : 0));
  // The terminal is left out when nothing of it is wanted: its hang-up would otherwise
  // report at once, every time.
  struct pollfd fds[4] = {{want ? master_ : -1, want, 0},
                          {wake_, POLLIN, 0},
                          {nudge_, POLLIN, 0},
                          {watch.exit ? exit_fd_ : -1, POLLIN, 0}};
  int r = poll(fds, 4, timeout_ms);
  if (r <= 0) return out;  // time-out, or a signal: the caller looks again
  // Left unread on purpose, so it stays set for later Polls.
  if (fds[1].revents & POLLIN) out.interrupted = true;
  if (fds[2].revents & POLLIN) {
    uint64_t n;
    // Reading resets the counter, so the next Poll blocks again; Wake only ends this wait early.
    ssize_t ignored = read(nudge_, &n, sizeof n);
    (void)ignored;
  }
  short got = fds[0].revents;
  // A hang-up or error reports the terminal as readable and writable, so the caller's next ReadNow
  // or WriteNow meets the end or the error.
  bool gone = (got & (POLLHUP | POLLERR | POLLNVAL)) != 0;
  if (watch.read && ((got & POLLIN) || gone)) out.readable = true;
  if (watch.write && ((got & POLLOUT) || gone)) out.writable = true;
  if (fds[3].revents & POLLIN) {
    fl.unlock();
    out.exited = TryReap();
  }
  return out;
}

// *n is set to 0 first, so it is 0 on every result other than kData.
PtyRead PosixPty::ReadNow(char* buf, size_t cap, size_t* n) {
  *n = 0;
  std::shared_lock fl(fd_mu_);
  if (fds_closed_) return PtyRead::kEnd;
  for (;;) {
    ssize_t got = read(master_, buf, cap);
    if (got > 0) {
      *n = static_cast<size_t>(got);
      return PtyRead::kData;
    }
    if (got < 0 && errno == EINTR) continue;
    if (got < 0 && errno == EAGAIN) return PtyRead::kNothing;
    return PtyRead::kEnd;  // EIO: no process holds the terminal side any more
  }
}

// Returns the number of bytes written, which can be fewer than data.size(); 0 means the terminal
// is full and POLLOUT should be awaited.
core::Result<size_t> PosixPty::WriteNow(std::string_view data) {
  std::shared_lock fl(fd_mu_);
  if (fds_closed_) return core::Fail("写入终端失败: 终端已关闭");
  for (;;) {
    ssize_t w = write(master_, data.data(), data.size());
    if (w >= 0) return static_cast<size_t>(w);
    if (errno == EINTR) continue;
    if (errno == EAGAIN) return size_t{0};
    return core::Fail("写入终端失败: " + ErrnoText(errno));
  }
}

bool PosixPty::ForegroundBusy() {
  std::shared_lock fl(fd_mu_);
  if (fds_closed_) return false;
  // The child leads its own session and process group (setsid), so its group id is its pid.
  pid_t fg = tcgetpgrp(master_);
  // Example: the shell with pid 100 runs a job in group 105, so tcgetpgrp gives 105 and the
  // terminal counts as busy; a failure (-1) counts as idle.
  return fg > 0 && fg != pid_;
}

std::string PosixPty::WorkingDirectory() {
  if (Exited()) return {};
  char link[64];
  std::snprintf(link, sizeof link, "/proc/%d/cwd", static_cast<int>(pid_));
  // readlink adds no terminating NUL and returns the length, so the buffer is cut to n; a result
  // filling the whole buffer may be truncated and is rejected.
  std::string path(4096, '\0');
  ssize_t n = readlink(link, path.data(), path.size());
  if (n <= 0 || static_cast<size_t>(n) >= path.size()) return {};
  path.resize(static_cast<size_t>(n));
  // A removed folder reads as "<path> (deleted)", which is not a folder to go back to.
  struct stat st {};
  if (path.front() != '/' || stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return {};
  // The waiter may have reaped the child meanwhile, and its pid may name another process now.
  if (Exited()) return {};
  return path;
}

core::Status PosixPty::Resize(int cols, int rows) {
  // winsize holds unsigned shorts, so 1 to 65535 is the range; 70000 is refused instead of
  // wrapping to 4464.
  if (cols <= 0 || rows <= 0 || cols > 0xFFFF || rows > 0xFFFF) {
    return core::Fail(fmt::format("终端尺寸无效: {}x{}", cols, rows));
  }
  std::shared_lock fl(fd_mu_);
  if (fds_closed_) return core::Fail("调整终端尺寸失败: 终端已关闭");
  struct winsize ws {};
  ws.ws_col = static_cast<unsigned short>(cols);
  ws.ws_row = static_cast<unsigned short>(rows);
  if (ioctl(master_, TIOCSWINSZ, &ws) != 0) return core::Fail("TIOCSWINSZ: " + ErrnoText(errno));
  return core::Ok();
}

// Runs once. It wakes pollers, sends SIGHUP, waits kHangupGrace, then SIGKILL and waits without
// limit, and closes the descriptors only after the child is collected.
void PosixPty::Close() {
  {
    std::lock_guard lk(mu_);
    if (closed_) return;
    closed_ = true;
  }
  // Wakes any Poll in progress, so it returns interrupted instead of waiting on descriptors about
  // to close.
  Interrupt();
  SignalChild(SIGHUP);
  if (!WaitExitFor(kHangupGrace)) {
    SignalChild(SIGKILL);
    WaitExit();
  }
  // By now the child is collected, so the waiter thread is done or about to finish.
  if (waiter_.joinable()) waiter_.join();
  std::unique_lock fl(fd_mu_);  // waits for the calls still inside
  fds_closed_ = true;
  close(master_);
  close(wake_);
  close(nudge_);
  if (exit_fd_ >= 0) close(exit_fd_);
}

}  // namespace platform
