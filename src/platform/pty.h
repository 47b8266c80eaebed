#pragma once
// A pseudo-terminal with one child program attached to it. The child runs in its own
// session with the terminal as its controlling terminal; the parent reads its output, writes
// its input, resizes it and ends it. One implementation per platform (posix/posix_pty.cpp),
// chosen in StartPty.
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"

namespace platform {

struct PtySpawn {
  std::string path;                // executable to run (already resolved)
  std::vector<std::string> argv;   // argv[0] included; empty means {path}
  std::string workdir;             // child's working directory; empty keeps the parent's
  // Set in the child's environment on top of a copy of the parent's environment.
  std::vector<std::pair<std::string, std::string>> env;
  int cols = 80;
  int rows = 25;
};

enum class PtyRead {
  kData,         // n bytes were read
  kTimeout,      // nothing arrived within the time-out
  kEnd,          // the terminal side is gone (every holder of it closed it)
  kInterrupted,  // Interrupt() was called
};

class Pty {
 public:
  virtual ~Pty() = default;

  // Waits for output (at most timeout_ms; negative waits without limit) and reads up to cap
  // bytes into buf. One reader at a time.
  virtual PtyRead Read(char* buf, size_t cap, size_t* n, int timeout_ms) = 0;
  // Writes every byte; waits while the terminal's input buffer is full. Fails after
  // Interrupt() or when the terminal side is gone.
  virtual core::Status Write(std::string_view data) = 0;
  virtual core::Status Resize(int cols, int rows) = 0;
  virtual int Pid() const = 0;
  // True while a program other than the child itself holds the terminal's foreground (the
  // user started `sleep 300` or `vim` from the shell): the foreground process group is not
  // the child's own. False once the terminal is closed or the group cannot be read.
  virtual bool ForegroundBusy() = 0;
  // The child's current working directory (where the user's shell has changed to); empty once
  // it has ended, when the folder was removed, or when the system does not say.
  virtual std::string WorkingDirectory() = 0;

  // Blocks until the child has ended and has been reaped; returns its exit code, or
  // 128 + signal number when a signal ended it.
  virtual int WaitExit() = 0;
  // Like WaitExit with a limit; false when the child still runs after it.
  virtual bool WaitExitFor(std::chrono::milliseconds limit) = 0;
  virtual bool Exited() const = 0;

  // Wakes a blocked Read or Write for good (both fail from now on). Never blocks.
  virtual void Interrupt() = 0;
  // Ends the child if it still runs (SIGHUP to its process group, SIGKILL when it is still
  // there after the grace period), reaps it and releases every descriptor. Interrupts
  // first; the caller makes sure no Read or Write is still inside. Repeated calls do nothing.
  virtual void Close() = 0;
};

// Opens a pseudo-terminal and starts spawn.path on it. Every descriptor is close-on-exec;
// the child inherits none but its terminal.
core::Result<std::unique_ptr<Pty>> StartPty(const PtySpawn& spawn);

}  // namespace platform
