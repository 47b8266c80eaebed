#include "terminal/local_terminal.h"

#include <fmt/format.h>

#include <cstdio>

#include "core/error_codes.h"
#include "core/paths.h"
#include "platform/exec_lookup.h"
#include "terminal/local_shells.h"

namespace terminal {

namespace {

std::string NewSessionId() {
  std::string id = "local-";
  id.append(std::to_string(core::UnixNanos(core::Now())));
  return id;
}

// The program for a shell text: found on PATH, or an existing file taken as it is, else the
// default shell.
std::string ResolveShell(const std::string& shell) {
  if (!shell.empty()) {
    if (auto p = platform::LookPath(shell)) return *p;
    if (platform::FileExists(shell)) return shell;
  }
  return getDefaultShell();
}

}  // namespace

core::Result<std::shared_ptr<LocalTerminal>> NewLocalTerminal(int cols, int rows) {
  return NewLocalTerminalWithShell(cols, rows, "");
}

core::Result<std::shared_ptr<LocalTerminal>> NewLocalTerminalWithShell(int cols, int rows,
                                                                       const std::string& shell,
                                                                       const std::string& workdir) {
  std::string path = ResolveShell(shell);
  platform::PtySpawn spawn;
  spawn.path = path;
  size_t slash = path.rfind('/');
  // A leading "-" in argv[0] asks every common shell for a login shell.
  std::string argv0 = "-";
  argv0.append(slash == std::string::npos ? path : path.substr(slash + 1));
  spawn.argv = {argv0};
  // A folder that is gone (or a text that is no folder) opens the shell at home rather than
  // failing the tab.
  bool usable = !workdir.empty() && workdir.front() == '/' && workdir.size() <= kMaxWorkdirBytes &&
                workdir.find('\0') == std::string::npos && platform::IsDirectory(workdir);
  spawn.workdir = usable ? workdir : core::HomeDir().value_or("");
  spawn.env = {{"TERM", "xterm-256color"}};
  spawn.cols = 80;
  spawn.rows = 25;
  auto pty = platform::StartPty(spawn);
  if (!pty) return core::FailWrap("启动本地终端失败", pty.error());
  // The constructor cannot fail; the tasks start once the object is shared.
  std::shared_ptr<LocalTerminal> t(new LocalTerminal(std::move(*pty), path));
  if (auto st = t->Resize(cols, rows); !st) {
    std::fprintf(stderr, "本地终端 Resize 失败（继续）: %s\n", st.error().Message().c_str());
  }
  t->Start();
  return t;
}

LocalTerminal::LocalTerminal(std::unique_ptr<platform::Pty> pty, std::string shell_path)
    : session_id_(NewSessionId()),
      shell_path_(std::move(shell_path)),
      pty_(std::move(pty)),
      pid_(pty_->Pid()) {}

void LocalTerminal::Start() {
  pump_.SetReaderWaker([this] { pty_->Wake(); });
  task_ = std::thread([this] { Serve(); });
}

LocalTerminal::~LocalTerminal() { Close(); }

void LocalTerminal::Serve() {
  using Clock = std::chrono::steady_clock;
  std::string buf(kReadBufferSize, '\0');
  std::string chunk(kReadBufferSize, '\0');
  bool reading = true;  // the terminal side is open
  bool exited = false;  // the shell has ended
  // After the shell ended: how long what is left may take to read. After the terminal side
  // closed: how long to wait for the shell's end before deciding it lives on without it.
  std::optional<Clock::time_point> deadline;
  for (;;) {
    bool want_read = false;
    if (reading) {
      auto gate = pump_.ReadGate();
      if (gate == OutputPump::Gate::kEnded) return;  // stopped: Close is under way
      want_read = gate == OutputPump::Gate::kOpen;
    }
    bool want_write = false;
    if (reading && !exited) {
      std::lock_guard lk(in_mu_);
      want_write = !input_.Empty();
    }
    int timeout = -1;
    if (deadline) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
      timeout = static_cast<int>(std::max<int64_t>(left, 0));
    }
    platform::PtyReady ev = pty_->Poll({want_read, want_write, !exited}, timeout);
    if (ev.interrupted) return;  // [end] 3: Close
    if (ev.exited && !exited) {
      exited = true;
      {
        std::lock_guard lk(mu_);
        alive_ = false;  // [end] 1: the shell exited
      }
      pump_.SetDraining();
      if (!reading) return End(std::string(kProcessExited));
      deadline = Clock::now() + kDrainLimit;
    }
    if (ev.readable) {
      size_t n = 0;
      platform::PtyRead r = pty_->ReadNow(buf.data(), buf.size(), &n);
      if (r == platform::PtyRead::kData) {
        if (!pump_.PushNow(std::string_view(buf.data(), n))) return;  // stopped
      } else if (r == platform::PtyRead::kEnd) {
        reading = false;
        if (exited) return End(std::string(kProcessExited));
        deadline = Clock::now() + kExitWait;
      }
    }
    if (ev.writable) {
      size_t n;
      {
        std::lock_guard lk(in_mu_);
        n = input_.Peek(chunk.data(), chunk.size());
      }
      auto wrote = pty_->WriteNow(std::string_view(chunk.data(), n));
      std::lock_guard lk(in_mu_);
      if (!wrote) {
        input_.Clear();  // the terminal side is gone: what is queued can never be delivered
      } else {
        input_.Consume(*wrote);
      }
    }
    if (deadline && Clock::now() >= *deadline) {
      // Something the shell left behind keeps the terminal open (and maybe busy): what was
      // read is what the shell left.
      if (exited) return End(std::string(kProcessExited));
      {
        std::lock_guard lk(mu_);
        alive_ = false;  // [end] 2: terminal side closed, shell still running
      }
      return End(std::nullopt);
    }
  }
}

void LocalTerminal::End(std::optional<std::string> event) {
  pump_.ReaderDone();
  pump_.Finish(std::move(event));
}

core::Status LocalTerminal::Write(std::string_view data) {
  {
    std::lock_guard lk(mu_);
    if (!alive_) return core::Fail("本地终端已退出");
  }
  bool was_empty;
  {
    std::lock_guard lk(in_mu_);
    if (input_.Size() + data.size() > kInputQueueLimit) {
      return core::Fail(
          core::Error(fmt::format("终端程序未读取输入: 已有 {} 字节等待, 上限 {} 字节",
                                  input_.Size(), kInputQueueLimit))
              .WithCode(core::error_codes::kInputQueueFull));
    }
    was_empty = input_.Empty();
    input_.Append(data);
  }
  // The task waits for room in the terminal only while input is queued.
  if (was_empty) pty_->Wake();
  return core::Ok();
}

core::Status LocalTerminal::Resize(int cols, int rows) {
  if (auto st = ValidateSize(cols, rows); !st) return st;
  return pty_->Resize(cols, rows);
}

bool LocalTerminal::ForegroundBusy() {
  if (!IsAlive()) return false;
  return pty_->ForegroundBusy();
}

std::string LocalTerminal::WorkingDirectory() {
  if (!IsAlive()) return {};
  return pty_->WorkingDirectory();
}

SessionInfoData LocalTerminal::SessionInfo() const {
  return SessionInfoData{session_id_, "local", "Local", "local", true};
}

bool LocalTerminal::IsAlive() const {
  std::lock_guard lk(mu_);
  return alive_;
}

core::Status LocalTerminal::Close() {
  {
    std::lock_guard lk(close_mu_);
    if (closed_) return core::Ok();
    closed_ = true;
  }
  // [end] 3. The task leaves its wait on the terminal for good.
  pty_->Interrupt();
  {
    std::lock_guard lk(mu_);
    alive_ = false;
  }
  {
    std::lock_guard lk(in_mu_);
    input_.Clear();
  }
  pump_.Stop();
  if (task_.joinable()) task_.join();
  pty_->Close();  // SIGHUP, SIGKILL if it lingers, reap, release descriptors
  return core::Ok();
}

}  // namespace terminal
