#pragma once
// The POSIX pseudo-terminal: posix_openpt + a forked child that makes the terminal its
// controlling terminal. The child's end is watched through a pidfd, which Poll waits on beside
// the terminal, so a terminal needs no thread of its own here; the child is reaped by
// whichever Poll, Exited or WaitExit sees it end first (Close at the latest). Where the
// kernel has no pidfd, a waiter thread reaps the child and signals an eventfd instead.
#include <sys/types.h>

#include <condition_variable>
#include <mutex>
#include <shared_mutex>
#include <thread>

#include "platform/pty.h"

namespace platform {

class PosixPty final : public Pty {
 public:
  static core::Result<std::unique_ptr<Pty>> Start(const PtySpawn& spawn);
  ~PosixPty() override;

  PtyReady Poll(const PtyWatch& watch, int timeout_ms) override;
  PtyRead ReadNow(char* buf, size_t cap, size_t* n) override;
  core::Result<size_t> WriteNow(std::string_view data) override;
  void Wake() override;
  core::Status Resize(int cols, int rows) override;
  int Pid() const override { return pid_; }
  bool ForegroundBusy() override;
  std::string WorkingDirectory() override;  // /proc/<pid>/cwd
  int WaitExit() override;
  bool WaitExitFor(std::chrono::milliseconds limit) override;
  bool Exited() override;
  void Interrupt() override;
  void Close() override;

  // How long Close waits after SIGHUP before it sends SIGKILL.
  static constexpr std::chrono::milliseconds kHangupGrace{500};

 private:
  PosixPty(int master, int wake, int nudge, pid_t pid);
  void WaitLoop();
  void SignalChild(int sig);
  // Collects the child if it has ended (never waits); true once it is collected.
  bool TryReap();

  const int master_;  // the terminal's master side (non-blocking)
  const int wake_;    // eventfd; readable for good once Interrupt() ran
  const int nudge_;   // eventfd; Wake() makes it readable, Poll empties it
  const pid_t pid_;
  int exit_fd_ = -1;  // pidfd of the child, or the waiter's eventfd; readable once it ended
  bool has_pidfd_ = false;

  mutable std::mutex mu_;  // guards ended_, reaped_, status_, closed_
  std::condition_variable reaped_cv_;  // reaped_ set (by the waiter thread)
  bool ended_ = false;   // the child has ended (it may still be a zombie)
  bool reaped_ = false;  // the child has been collected
  int status_ = 0;
  bool closed_ = false;
  std::thread waiter_;  // only without a pidfd

  // Held shared by Poll, ReadNow, WriteNow, Resize and the waits, exclusively by Close while
  // it releases the descriptors: a descriptor number is never used after it was closed (and
  // maybe reused).
  std::shared_mutex fd_mu_;
  bool fds_closed_ = false;  // guarded by fd_mu_
};

}  // namespace platform
