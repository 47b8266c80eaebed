#pragma once
// A local shell on a pseudo-terminal. One task per terminal serves it: it reads output into
// the pump (output_pump.h, which is the output stream) while the pump's gate lets it, writes
// queued input while the terminal takes it (a program that stops reading holds up only its
// own input, never whoever types, nor the output), and sees the shell end, all from one wait
// on the terminal, the child and a wake-up.
//
// Ways the terminal ends, each marked "[end]" in the source:
//   1. the shell exits: what is left is read out (at most kDrainLimit), then the stream ends
//      with "PROCESS_EXITED";
//   2. the terminal side is closed while the shell still runs: after kExitWait without an
//      exit the stream ends without an event;
//   3. Close(): the task is stopped and joined, the shell gets SIGHUP (SIGKILL after the
//      grace period) and is reaped, the stream ends at once.
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "core/byte_queue.h"

#include "platform/pty.h"
#include "terminal/output_pump.h"
#include "terminal/terminal.h"

namespace terminal {

class LocalTerminal final : public Terminal {
 public:
  static constexpr std::chrono::milliseconds kDrainLimit{1000};
  static constexpr std::chrono::milliseconds kExitWait{1000};
  static constexpr size_t kReadBufferSize = 32768;
  // Input waiting for the shell to read it; more is refused with code "input_queue_full".
  static constexpr size_t kInputQueueLimit = 4 * 1024 * 1024;

  ~LocalTerminal() override;  // Close()

  OutputStream& Read() override { return pump_; }
  core::Status Write(std::string_view data) override;
  core::Status Resize(int cols, int rows) override;
  void SignalReady() override { pump_.SignalReady(); }
  SessionInfoData SessionInfo() const override;
  std::string Type() const override { return "local"; }
  bool IsAlive() const override;
  core::Status Close() override;

  void EngageFlowControl() override { pump_.EngageFlowControl(); }
  void AckOutput(uint64_t bytes) override { pump_.AckOutput(bytes); }
  void ReleaseFlowControl() override { pump_.ReleaseFlowControl(); }
  bool ReadingPaused() const { return pump_.ReadingPaused(); }

  // A program started from the shell holds the terminal (see platform::Pty::ForegroundBusy);
  // false once the shell has exited.
  bool ForegroundBusy() override;
  // The shell's working directory (see platform::Pty::WorkingDirectory); "" once it exited.
  std::string WorkingDirectory() override;

  const std::string& GetSessionID() const { return session_id_; }
  int GetPID() const { return pid_; }
  // The program that was started (resolved path).
  const std::string& ShellPath() const { return shell_path_; }

 private:
  friend core::Result<std::shared_ptr<LocalTerminal>> NewLocalTerminalWithShell(
      int cols, int rows, const std::string& shell, const std::string& workdir);
  LocalTerminal(std::unique_ptr<platform::Pty> pty, std::string shell_path);
  void Start();
  void Serve();
  // Hands the shell's leftover UTF-8 tail to the pump and ends the stream (with the event,
  // when given) unless Close got there first.
  void End(std::optional<std::string> event);

  const std::string session_id_;
  const std::string shell_path_;
  std::unique_ptr<platform::Pty> pty_;
  const int pid_;
  OutputPump pump_;

  mutable std::mutex mu_;  // guards alive_
  bool alive_ = true;

  std::mutex close_mu_;  // guards closed_ (only one Close runs the shutdown)
  bool closed_ = false;

  std::mutex in_mu_;  // guards input_ (never held while writing to the pty)
  core::ByteQueue input_;

  std::thread task_;
};

// Opens the default shell.
core::Result<std::shared_ptr<LocalTerminal>> NewLocalTerminal(int cols, int rows);
// Opens shell (a name on PATH or a path); an empty shell, or one that is neither on PATH nor
// an existing file, opens the default shell. The shell starts as a login shell (argv[0] is
// "-" + its base name) with TERM=xterm-256color, in workdir when that is an absolute path of an
// existing folder (a restored workspace's), else in the user's home directory.
core::Result<std::shared_ptr<LocalTerminal>> NewLocalTerminalWithShell(
    int cols, int rows, const std::string& shell, const std::string& workdir = {});

// The longest working directory a new shell is started in.
inline constexpr size_t kMaxWorkdirBytes = 4096;

}  // namespace terminal
