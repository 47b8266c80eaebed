#pragma once
// ConnectionBind: opening, reconnecting and closing terminal sessions, the session list and
// the local shells. Decodes and forwards to the session manager.
#include <functional>
#include <string>
#include <vector>

#include "bridge/registry.h"
#include "connection/session_manager.h"
#include "connection/tmux.h"
#include "store/host.h"
#include "terminal/terminal.h"

namespace bindings {

class ConnectionBind {
 public:
  // Store and per-session resource hooks wired by the application; any may be empty.
  struct Hooks {
    // One connection-history entry of a saved host: host id, "success" or "failed", error text.
    std::function<void(const std::string& host_id, const std::string& status,
                       const std::string& error)>
        record_history;
    // Sets the host's last-connected time to now.
    std::function<void(const std::string& host_id)> touch_last_connected;
    // Run in order before a session is disconnected (stop its metrics, drop its file client).
    std::vector<std::function<void(const std::string& session_id)>> before_disconnect;
  };

  explicit ConnectionBind(connection::Manager& manager, Hooks hooks = {});

  // Registers every operation as "ConnectionBind.<Operation>".
  void Register(bridge::Registry& r);

  core::Result<std::string> ConnectLocal();
  core::Result<std::string> ConnectLocalShell(const std::string& shell_id);
  // A local shell started in dir (a restored pane's folder); a folder that is gone, or "",
  // starts it at home.
  core::Result<std::string> ConnectLocalIn(const std::string& shell_id, const std::string& dir);
  // The tmux sessions of the SSH session's host, read over its connection (a dropped pane that
  // was inside one offers to go back in); none for a local session or a host without tmux.
  // "会话不存在: <id>" for an unknown session.
  core::Result<std::vector<connection::TmuxSession>> ListTmuxSessions(
      const std::string& session_id);
  core::Result<std::string> ConnectSSH(const std::string& host_id);
  core::Status Disconnect(const std::string& session_id);
  std::vector<terminal::SessionInfoData> GetSessions();
  std::vector<terminal::ShellDescriptor> ListLocalShells();
  core::Result<std::string> ReconnectSSH(const std::string& session_id, const std::string& host_id);
  void SignalSessionReady(const std::string& session_id);
  // The host form's "test": "请输入主机地址", "请输入用户名", else the verify-only dial.
  core::Status TestConnection(const store::HostInput& form);
  // Trusts the server's current host key for a saved host ("主机不存在: %w").
  core::Status TrustNewFingerprint(const std::string& host_id, const std::string& expected = {});

 private:
  core::Result<connection::Host> LoadHost(const std::string& host_id);

  connection::Manager& m_;
  Hooks hooks_;
};

}  // namespace bindings
