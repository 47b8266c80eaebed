#include "terminal/ssh_terminal.h"

#include "core/logger.h"
#include "core/time_text.h"

namespace terminal {

core::Result<std::shared_ptr<SSHTerminal>> NewSSHTerminal(
    const std::string& host_id, const std::string& host_name,
    std::shared_ptr<ssh::SshConnection> client, int cols, int rows) {
  if (!client) return core::FailWrap("创建 SSH 会话失败", core::Error("SSH 连接不存在"));
  auto ch = client->OpenSession();
  if (!ch) return core::FailWrap("创建 SSH 会话失败", ch.error());
  // The channel is both the shell's input writer and its output reader (the remote error
  // stream is merged into the output by the pseudo-terminal), so there is nothing more to
  // obtain between the two requests.
  if (auto st = (*ch)->RequestPty(SSHTerminal::kTermType, cols, rows); !st) {
    (*ch)->Close();
    return core::FailWrap("请求 PTY 失败", st.error());
  }
  // The host forwards the agent (the connection was dialled for it): asked for on the shell's
  // channel, so the forwarding ends with the shell. A server that refuses it still gives a
  // shell.
  if (client->ForwardsAgent()) {
    if (auto st = (*ch)->RequestAgentForwarding(); !st) {
      core::NewLogger().Info("ssh agent forwarding not requested",
                             {{"hostID", host_id}, {"err", st.error().Message()}});
    }
  }
  if (auto st = (*ch)->RequestShell(); !st) {
    (*ch)->Close();
    return core::FailWrap("请求 Shell 失败", st.error());
  }
  std::shared_ptr<SSHTerminal> t(new SSHTerminal(host_id, host_name, std::move(client), *ch));
  core::NewLogger().Debug("NewSSHTerminal created with initial PTY request",
                          {{"sessionID", t->session_id_},
                           {"hostID", host_id},
                           {"cols", cols},
                           {"rows", rows}});
  t->reader_ = std::thread([raw = t.get()] { raw->ReaderLoop(); });
  return t;
}

SSHTerminal::SSHTerminal(std::string host_id, std::string host_name,
                         std::shared_ptr<ssh::SshConnection> client,
                         std::shared_ptr<ssh::SshChannel> ch)
    : session_id_("ssh-" + host_id + "-" + std::to_string(core::UnixNanos(core::Now()))),
      host_id_(std::move(host_id)),
      host_name_(std::move(host_name)),
      client_(std::move(client)),
      session_(std::move(ch)) {}

SSHTerminal::~SSHTerminal() {
  Close();
  pump_.Stop();
  if (reader_.joinable()) reader_.join();
}

void SSHTerminal::ReaderLoop() {
  auto& log = core::NewLogger();
  std::string buf(kReadBufferSize, '\0');
  for (;;) {
    if (!pump_.WaitReadable()) break;
    auto n = session_->Read(buf.data(), buf.size());
    // [end] 1 (end of output) and 2 (the channel failed): read failures are not errors here,
    // they end the stream.
    if (!n || *n == 0) break;
    std::string_view chunk(buf.data(), *n);
    // Lengths only: the output may show secrets, and the log file is kept.
    log.Debug("ssh: pty stdout bytes", {{"sessionID", session_id_}, {"len", chunk.size()}});
    if (!pump_.Push(chunk)) break;  // the stream was stopped (terminal destroyed)
  }
  {
    std::lock_guard lk(mu_);
    alive_ = false;
  }
  pump_.ReaderDone();
  pump_.Finish(std::string(kConnectionLost));
}

void SSHTerminal::SignalReady() {
  std::call_once(ready_once_, [&] {
    core::NewLogger().Debug("ssh: SignalReady received, flushing buffered output",
                            {{"sessionID", session_id_}});
    pump_.SignalReady();
  });
}

core::Status SSHTerminal::Write(std::string_view data) {
  {
    std::lock_guard lk(mu_);
    if (!alive_) return core::Fail("终端已断开连接");
  }
  // Queued for the connection's loop: never waits on the remote side, so a host that stops
  // reading cannot hold up this tab's Close or any other tab.
  auto st = session_->Queue(data);
  // Only lengths: typed input is never logged.
  core::NewLogger().Debug("ssh: pty stdin write", {{"sessionID", session_id_},
                                                   {"len", data.size()},
                                                   {"written", st ? data.size() : 0}});
  return st;
}

core::Status SSHTerminal::Resize(int cols, int rows) {
  if (auto st = ValidateSize(cols, rows); !st) return st;
  std::lock_guard lk(mu_);
  auto st = session_->WindowChange(cols, rows);
  core::NewLogger().Debug("ssh: WindowChange(PTY resize)",
                          {{"sessionID", session_id_},
                           {"cols", cols},
                           {"rows", rows},
                           {"err", st ? nlohmann::json(nullptr) : nlohmann::json(st.error().Message())}});
  return st;
}

SessionInfoData SSHTerminal::SessionInfo() const {
  return SessionInfoData{session_id_, host_id_, host_name_, "ssh", false};
}

bool SSHTerminal::IsAlive() const {
  std::lock_guard lk(mu_);
  return alive_;
}

core::Status SSHTerminal::Close() {
  std::lock_guard lk(mu_);
  if (!alive_) return core::Ok();
  alive_ = false;
  // [end] 3: end of input for the remote shell, then the channel itself; the reader sees the
  // end of the channel and finishes the stream with "CONNECTION_LOST".
  session_->SendEof();
  session_->Close();
  return core::Ok();
}

}  // namespace terminal
