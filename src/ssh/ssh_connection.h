#pragma once
// One authenticated SSH connection: one libssh session driven by one I/O loop thread that
// serves every channel of the connection (terminal, commands, SFTP, metrics, tunnels).
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/secret.h"
#include "ssh/auth_prompt.h"
#include "ssh/io_loop.h"
#include "ssh/private_key.h"
#include "ssh/ssh_channel.h"

namespace ssh {

class IoLoop;

// The server's host key as the key exchange showed it.
struct HostKeyOffer {
  std::string fingerprint;  // "SHA256:..." (51 characters)
  std::string key_type;     // "ssh-ed25519", "ecdsa-sha2-nistp256", ...
  std::string peer;         // "address:port" as dialled
};

// Decides on the server's host key; an error rejects the key and is returned unchanged by
// Connect.
using HostKeyCheck = std::function<core::Status(const HostKeyOffer& offer)>;

// The authentication method offered. kPassword and kPublicKey are one method each, without
// fallback. kAgent logs in as OpenSSH does without a stored secret: the identities of the
// agent at agent_socket, then each key file in order (a missing default file is passed over
// silently; an encrypted one's passphrase is asked through the prompter, unless its public
// half beside it shows that the server would not take it).
struct AuthMethod {
  enum class Kind { kNone, kPassword, kPublicKey, kAgent };
  Kind kind = Kind::kNone;
  core::SecretString password;  // kPassword
  PrivateKey key;               // kPublicKey
  std::string agent_socket;     // kAgent: SSH_AUTH_SOCK; empty when there is no agent
  struct KeyFile {
    std::string path;
    bool named = false;  // set by the user (a missing one is reported), not a default file
  };
  std::vector<KeyFile> key_files;  // kAgent
  // kAgent: the passphrase the user asked to keep for this host's key files, tried on an
  // encrypted one before asking; and where a passphrase the user asks to remember goes (null:
  // "remember" is not offered). Called once the passphrase has opened the key.
  core::SecretString kept_passphrase;
  std::function<void(const core::SecretString&)> keep_passphrase;
  // Asks the user what the server asks (keyboard-interactive) when no saved secret answers:
  // with kAgent once the keys are refused, after any method the server accepted only as a
  // first step, and for password hosts whose server offers keyboard-interactive alone (the
  // saved password answers the first password prompt itself). Null: nothing is asked.
  AuthPrompter prompter;
};

// Key files larger than this are not keys.
inline constexpr size_t kMaxKeyFileBytes = 64 * 1024;

class SshConnection;

// Returned by Connect for AuthMethod::kNone once the host-key check has run and accepted.
const core::Error& ErrNoAuthMethod();

struct DialOptions {
  std::string address;  // host name or IP address
  int port = 22;
  std::string user;
  AuthMethod auth;
  HostKeyCheck host_key_check;  // required
  // Limit for establishing the TCP connection (direct dials only).
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(30)};
  // Keep-alive interval once connected (see io_loop.h); 0 turns it off.
  std::chrono::milliseconds keepalive_interval = kKeepAliveInterval;
  // An already connected stream (a tunnel through another connection) to use instead of
  // dialling; the connection owns it from then on.
  int fd = -1;
  // A connection this one is tunnelled through: kept alive while this one lives and closed
  // when this one ends.
  std::shared_ptr<SshConnection> jump;
  // The local agent's socket when the host forwards the agent; empty: this connection never
  // relays agent requests, whatever the server asks (see SshChannel::RequestAgentForwarding).
  std::string forward_agent_socket;
};

class SshConnection {
 public:
  // Dials (or takes opts.fd), runs the key exchange, checks the host key before any
  // authentication, then authenticates with the one method. Errors:
  //   the TCP dial's error ("dial tcp host:port: ...");
  //   "SSH 握手失败: ..." for the key exchange;
  //   the host-key check's own error, unchanged;
  //   "认证失败: ..." when the server refuses the method;
  //   "未提供认证方式" for AuthMethod::kNone (after the host-key check ran).
  // The context cancels the dial and the handshake.
  static core::Result<std::shared_ptr<SshConnection>> Connect(const core::Context& ctx,
                                                              DialOptions opts);
  ~SshConnection();
  SshConnection(const SshConnection&) = delete;
  SshConnection& operator=(const SshConnection&) = delete;

  // A session channel (for a shell, a command or a subsystem).
  core::Result<std::shared_ptr<SshChannel>> OpenSession(const core::Context* ctx = nullptr);
  // A direct-tcpip channel to host:port as seen from the server.
  core::Result<std::shared_ptr<SshChannel>> OpenDirectTcpip(const std::string& host, int port,
                                                            const core::Context* ctx = nullptr);
  // A local stream socket whose peer is host:port as seen from the server (a direct-tcpip
  // channel forwarded by this connection's loop). The caller owns the returned descriptor.
  core::Result<int> OpenTunnel(const std::string& host, int port);

  // Joins a connected local socket to a new direct-tcpip channel toward host:port, without
  // waiting: the connection owns sock from this call on (closed on failure too). Once the
  // channel is open, `greeting` is written to the socket before the channel's bytes, and the
  // two are joined with flow control both ways and end of file passed each way on its own;
  // when the open fails, `refusal` is written (best effort) and the socket closed. `opened`
  // (optional) hears the outcome on the connection's loop thread and must return quickly.
  struct Splice {
    int sock = -1;
    std::string host;
    int port = 0;
    std::string origin_host = "127.0.0.1";
    int origin_port = 0;
    std::string greeting;
    std::string refusal;
    std::string pending;  // bytes the client already sent, for the channel before the socket's
    std::shared_ptr<TunnelStats> stats;
    std::function<void(const std::optional<core::Error>& err)> opened;
  };
  void SpliceDirectTcpip(Splice req);

  // Asks the server to listen on address:port ("tcpip-forward"; port 0: any) and answers the
  // port it bound. Its connections ("forwarded-tcpip" for that port) are accepted and joined
  // to a socket from dial, with the same stream rules as SpliceDirectTcpip; the server's
  // channels for ports never asked for are refused. "服务器拒绝了远程端口转发: ..." when the
  // server says no (forwarding not allowed, the port taken).
  core::Result<int> ListenRemote(const std::string& address, int port, TargetDialer dial,
                                 std::shared_ptr<TunnelStats> stats,
                                 const core::Context* ctx = nullptr);
  // "cancel-tcpip-forward" for a port ListenRemote bound; its connections already open stay.
  core::Status CancelRemote(const std::string& address, int port);

  // Ends the connection: every open channel fails, the jump connection (if any) is closed.
  // Repeated calls do nothing more. Never call from inside the connection's own loop.
  void Close();
  bool IsClosed() const;
  // Ends when the connection has ended (closed or dropped).
  core::Context Done() const;
  // Why the connection ended on its own; empty while open and after Close.
  std::optional<core::Error> EndError() const;

  // "host:port" as dialled.
  const std::string& AddressText() const { return address_text_; }
  const std::string& Fingerprint() const { return fingerprint_; }
  // Whether its sessions may ask for agent forwarding (DialOptions::forward_agent_socket).
  bool ForwardsAgent() const;
  // The connection this one is tunnelled through; null for a direct connection.
  const std::shared_ptr<SshConnection>& Jump() const { return jump_; }

 private:
  SshConnection() = default;
  std::shared_ptr<IoLoop> loop_;
  std::shared_ptr<SshConnection> jump_;
  std::string address_text_;
  std::string fingerprint_;
};

}  // namespace ssh
