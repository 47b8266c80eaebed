#pragma once
// The POSIX pseudo-terminal: posix_openpt + a forked child that makes the terminal its
// controlling terminal. A waiter thread reaps the child as soon as it ends, so no zombie is
// left whatever the owner does.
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

  PtyRead Read(char* buf, size_t cap, size_t* n, int timeout_ms) override;
  core::Status Write(std::string_view data) override;
  core::Status Resize(int cols, int rows) override;
  int Pid() const override { return pid_; }
  bool ForegroundBusy() override;
  std::string WorkingDirectory() override;  // /proc/<pid>/cwd
  int WaitExit() override;
  bool WaitExitFor(std::chrono::milliseconds limit) override;
  bool Exited() const override;
  void Interrupt() override;
  void Close() override;

  // How long Close waits after SIGHUP before it sends SIGKILL.
  static constexpr std::chrono::milliseconds kHangupGrace{500};

 private:
  PosixPty(int master, int wake, pid_t pid);
  void WaitLoop();
  void SignalChild(int sig);

  const int master_;  // the terminal's master side (non-blocking)
  const int wake_;    // eventfd; readable once Interrupt() ran
  const pid_t pid_;

  mutable std::mutex mu_;  // guards ended_, reaped_, status_, closed_
  std::condition_variable reaped_cv_;
  bool ended_ = false;   // the child has ended (it may still be a zombie)
  bool reaped_ = false;  // waitpid has collected it
  int status_ = 0;
  bool closed_ = false;
  std::thread waiter_;

  // Held shared by Read, Write and Resize, exclusively by Close while it releases the
  // descriptors: a descriptor number is never used after it was closed (and maybe reused).
  std::shared_mutex fd_mu_;
  bool fds_closed_ = false;  // guarded by fd_mu_
};

}  // namespace platform
