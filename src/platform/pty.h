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
  kData,     // n bytes were read
  kNothing,  // nothing to read just now
  kEnd,      // the terminal side is gone (every holder of it closed it)
};

// What a Poll waits for.
struct PtyWatch {
  bool read = false;   // output to read
  bool write = false;  // room for input
  bool exit = false;   // the child's end
};

// What a Poll found; several may hold at once.
struct PtyReady {
  bool readable = false;     // output waits, or the terminal side is gone (ReadNow says which)
  bool writable = false;     // input is taken now, or the terminal side is gone (WriteNow says)
  bool exited = false;       // the child has ended and been reaped
  bool interrupted = false;  // Interrupt() was called: every later Poll says so at once
};

class Pty {
 public:
  virtual ~Pty() = default;

  // Waits (at most timeout_ms; negative waits without limit) for what watch names, for
  // Wake() or for Interrupt(). One caller at a time; one thread can serve output, input and
  // the child's end together.
  virtual PtyReady Poll(const PtyWatch& watch, int timeout_ms) = 0;
  // Reads what is there now, up to cap bytes, without waiting.
  virtual PtyRead ReadNow(char* buf, size_t cap, size_t* n) = 0;
  // Writes what the terminal takes now, without waiting (the count may be 0). Fails once the
  // terminal side is gone or closed.
  virtual core::Result<size_t> WriteNow(std::string_view data) = 0;
  // Makes the Poll in progress (or else the next one) return. Never blocks.
  virtual void Wake() = 0;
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
  virtual bool Exited() = 0;

  // Wakes a Poll for good: every Poll from now on returns at once with interrupted. Never
  // blocks.
  virtual void Interrupt() = 0;
  // Ends the child if it still runs (SIGHUP to its process group, SIGKILL when it is still
  // there after the grace period), reaps it and releases every descriptor. Interrupts
  // first; the caller makes sure no Poll, ReadNow or WriteNow is still inside. Repeated calls
  // do nothing.
  virtual void Close() = 0;
};

// Opens a pseudo-terminal and starts spawn.path on it. Every descriptor is close-on-exec;
// the child inherits none but its terminal.
core::Result<std::unique_ptr<Pty>> StartPty(const PtySpawn& spawn);

}  // namespace platform
