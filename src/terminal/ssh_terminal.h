#pragma once
// An interactive login shell on a session channel of an SSH connection, with a
// pseudo-terminal. The terminal owns only its channel; the connection belongs to the session
// manager. One reader task (channel -> pump, which is the output stream).
//
// Ways the terminal ends, each marked "[end]" in the source; every one ends the output stream
// with "CONNECTION_LOST" after the output read so far:
//   1. the remote shell exits (end of the channel's output);
//   2. the connection drops (the channel fails);
//   3. Close(): the channel is closed, which ends the reader as in 1.
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "ssh/ssh_connection.h"
#include "terminal/output_pump.h"
#include "terminal/terminal.h"

namespace terminal {

class SSHTerminal final : public Terminal {
 public:
  static constexpr size_t kReadBufferSize = 32768;
  static constexpr const char* kTermType = "xterm-256color";

  ~SSHTerminal() override;  // Close(), then ends the stream and joins the reader

  OutputStream& Read() override { return pump_; }
  core::Status Write(std::string_view data) override;
  core::Status Resize(int cols, int rows) override;
  void SignalReady() override;
  SessionInfoData SessionInfo() const override;
  std::string Type() const override { return "ssh"; }
  bool IsAlive() const override;
  core::Status Close() override;

  void EngageFlowControl() override { pump_.EngageFlowControl(); }
  void AckOutput(uint64_t bytes) override { pump_.AckOutput(bytes); }
  void ReleaseFlowControl() override { pump_.ReleaseFlowControl(); }

  const std::string& GetSessionID() const { return session_id_; }
  const std::shared_ptr<ssh::SshConnection>& GetClient() const { return client_; }

 private:
  friend core::Result<std::shared_ptr<SSHTerminal>> NewSSHTerminal(
      const std::string& host_id, const std::string& host_name,
      std::shared_ptr<ssh::SshConnection> client, int cols, int rows);
  SSHTerminal(std::string host_id, std::string host_name,
              std::shared_ptr<ssh::SshConnection> client, std::shared_ptr<ssh::SshChannel> ch);
  void ReaderLoop();

  const std::string session_id_;
  const std::string host_id_;
  const std::string host_name_;
  const std::shared_ptr<ssh::SshConnection> client_;  // not owned: never closed here
  const std::shared_ptr<ssh::SshChannel> session_;
  OutputPump pump_;

  mutable std::mutex mu_;  // guards alive_; serialises resizes and Close (never held across a wait)
  bool alive_ = true;
  std::once_flag ready_once_;
  std::thread reader_;
};

// Opens a session channel on client, requests the pseudo-terminal (cols x rows) and the login
// shell. Errors: "创建 SSH 会话失败: %w", "请求 PTY 失败: %w", "请求 Shell 失败: %w" (the
// channel is closed first).
core::Result<std::shared_ptr<SSHTerminal>> NewSSHTerminal(
    const std::string& host_id, const std::string& host_name,
    std::shared_ptr<ssh::SshConnection> client, int cols, int rows);

}  // namespace terminal
