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
  reader_ = std::thread([this] { ReaderLoop(); });
  writer_ = std::thread([this] { WriterLoop(); });
  watcher_ = std::thread([this] { WatchExit(); });
}

LocalTerminal::~LocalTerminal() { Close(); }

void LocalTerminal::ReaderLoop() {
  std::string buf(kReadBufferSize, '\0');
  for (;;) {
    if (!pump_.WaitReadable()) break;
    size_t n = 0;
    platform::PtyRead r = pty_->Read(buf.data(), buf.size(), &n, -1);
    if (r != platform::PtyRead::kData) break;
    if (!pump_.Push(std::string_view(buf.data(), n))) break;
  }
  pump_.ReaderDone();
  std::unique_lock lk(mu_);
  reader_done_ = true;
  cv_.notify_all();
  // The terminal side usually goes away because the shell ended: the watcher ends the
  // stream then. Wait for it a little before deciding the shell lives on without it.
  cv_.wait_for(lk, kExitWait, [&] { return exited_ || closing_; });
  if (exited_ || closing_ || !alive_) return;
  alive_ = false;  // [end] 2: terminal side closed, shell still running
  lk.unlock();
  pump_.Finish(std::nullopt);
}

void LocalTerminal::WatchExit() {
  pty_->WaitExit();
  std::unique_lock lk(mu_);
  exited_ = true;
  cv_.notify_all();
  if (!alive_) return;  // closed, or the stream has already ended
  alive_ = false;       // [end] 1: the shell exited
  pump_.SetDraining();
  if (!cv_.wait_for(lk, kDrainLimit, [&] { return reader_done_ || closing_; })) {
    // Something the shell left behind keeps the terminal open (and maybe busy).
    pty_->Interrupt();
  }
  cv_.wait(lk, [&] { return reader_done_ || closing_; });
  bool closing = closing_;
  lk.unlock();
  if (!closing) pump_.Finish(std::string(kProcessExited));
}

core::Status LocalTerminal::Write(std::string_view data) {
  {
    std::lock_guard lk(mu_);
    if (!alive_) return core::Fail("本地终端已退出");
  }
  {
    std::lock_guard lk(in_mu_);
    if (input_.Size() + data.size() > kInputQueueLimit) {
      return core::Fail(
          core::Error(fmt::format("终端程序未读取输入: 已有 {} 字节等待, 上限 {} 字节",
                                  input_.Size(), kInputQueueLimit))
              .WithCode(core::error_codes::kInputQueueFull));
    }
    input_.Append(data);
  }
  in_cv_.notify_one();
  return core::Ok();
}

void LocalTerminal::WriterLoop() {
  std::string chunk(kReadBufferSize, '\0');
  std::unique_lock lk(in_mu_);
  for (;;) {
    in_cv_.wait(lk, [&] { return writer_stop_ || !input_.Empty(); });
    if (writer_stop_) return;
    size_t n = input_.Peek(chunk.data(), chunk.size());
    lk.unlock();
    // Blocks while the program does not read; Close interrupts it.
    auto st = pty_->Write(std::string_view(chunk.data(), n));
    lk.lock();
    if (!st) {
      // The terminal side is gone or closing: what is queued can never be delivered.
      input_.Clear();
      if (writer_stop_) return;
      continue;
    }
    input_.Consume(n);
  }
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
  // [end] 3. Wake a reader or writer blocked on the pty before taking mu_: a write waiting
  // on a full input buffer holds it.
  pty_->Interrupt();
  {
    std::lock_guard lk(mu_);
    closing_ = true;
    alive_ = false;
  }
  cv_.notify_all();
  {
    std::lock_guard lk(in_mu_);
    writer_stop_ = true;
    input_.Clear();
  }
  in_cv_.notify_all();
  pump_.Stop();
  if (reader_.joinable()) reader_.join();
  if (writer_.joinable()) writer_.join();
  pty_->Close();  // SIGHUP, SIGKILL if it lingers, reap, release descriptors
  if (watcher_.joinable()) watcher_.join();
  return core::Ok();
}

}  // namespace terminal
