#pragma once
// The one thread that drives a libssh session after authentication. Every libssh call on the
// session happens here: channel opens and requests are posted as steps that the loop repeats
// until libssh stops answering SSH_AGAIN; channel data moves between libssh and each channel's
// own buffers in bounded slices (at most one packet's worth per channel per pass), so a channel
// whose remote window is full, or whose reader is slow, never holds up the others.
#include <libssh/callbacks.h>
#include <libssh/libssh.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/byte_queue.h"
#include "core/context.h"
#include "core/error.h"
#include "ssh/agent_relay.h"

namespace ssh {

// A network that drops silently (no reset) would leave a connection waiting until TCP gives
// up, minutes later. While the server has sent nothing for a keep-alive interval, the loop
// sends "keepalive@openssh.com" (the server answers it); after kKeepAliveMissed intervals
// of silence the connection counts as lost.
inline constexpr std::chrono::milliseconds kKeepAliveInterval{15'000};
inline constexpr int kKeepAliveMissed = 3;

// Says goodbye to the server when the socket still works, closes the socket and frees the
// session. The socket was handed in as a descriptor of ours, and libssh leaves such a socket
// open for its owner on disconnect: the session is told the descriptor is its own first.
void FreeSession(ssh_session session);

// Running totals of a set of forwarded streams (one forward's connections), written by the
// loops that carry them and read by whoever reports on the forward.
struct TunnelStats {
  std::atomic<uint64_t> to_local{0};   // bytes written to the local sockets
  std::atomic<uint64_t> to_remote{0};  // bytes read from the local sockets
  std::atomic<int64_t> open{0};        // streams open now
};

// Connects a non-blocking stream socket toward a remote forward's target from this side;
// called on the loop thread, so it must not block (a connect in progress is fine). -1 refuses.
using TargetDialer = std::function<int()>;

// State of one channel shared between the loop and the SshChannel handle.
struct ChannelState {
  // Owned by the loop thread only.
  ssh_channel ch = nullptr;
  int sock = -1;          // tunnel: our end of the socket pair, -1 otherwise
  short sock_mask = 0;    // events the socket is registered with in the loop's poll set
  bool sock_eof = false;  // tunnel: the local side finished writing
  bool local_close_sent = false;
  // A forwarded stream (rather than a private tunnel): end of file travels each way on its
  // own (half-close), and the channel closes once both directions have ended.
  bool half_close = false;
  bool sock_wr_shut = false;     // the socket's sending side was shut down
  bool sock_connecting = false;  // the socket's connect is still in progress
  // Whether the socket may take a read / a write without EAGAIN: cleared by an EAGAIN, set
  // again when a poll of the loop (its own, or one inside libssh) reports the socket ready.
  // A bulk stream moves its bytes without a failed call on the idle direction in every pass.
  bool sock_readable = true;
  bool sock_writable = true;
  // The server closed the channel (freed: ch is null) while bytes for the local side were
  // still queued and its socket full: the socket stays until they are delivered, or until
  // drain_deadline for a local side that stopped reading.
  bool draining = false;
  std::chrono::steady_clock::time_point drain_deadline{};
  std::shared_ptr<TunnelStats> stats;
  // A forwarded agent channel: each request of the server is looked at before it passes.
  std::unique_ptr<AgentRequestFilter> agent_filter;

  mutable std::mutex mu;  // guards everything below
  std::condition_variable cv;
  core::ByteQueue in[2];     // unread remote output: [0] stdout, [1] stderr
  core::ByteQueue out;       // queued input not yet handed to libssh
  uint64_t out_queued = 0;   // bytes ever queued
  uint64_t out_written = 0;  // bytes ever handed to libssh
  bool eof_requested = false;
  bool remote_eof = false;
  bool close_requested = false;
  bool closed = false;               // no more traffic either way
  std::optional<core::Error> error;  // set when the channel failed (connection lost)
  std::optional<int> exit_status;
};

class IoLoop : public std::enable_shared_from_this<IoLoop> {
 public:
  // Takes ownership of a connected, authenticated session in non-blocking mode and starts
  // the thread. label names the peer in log records.
  // keepalive: the interval above (0: none).
  // agent_socket: the local agent that sessions of this connection may forward (see below).
  static core::Result<std::shared_ptr<IoLoop>> Start(
      ssh_session session, std::string label,
      std::chrono::milliseconds keepalive = kKeepAliveInterval, std::string agent_socket = {});
  ~IoLoop();
  IoLoop(const IoLoop&) = delete;
  IoLoop& operator=(const IoLoop&) = delete;

  // Runs step(session) on the loop until it returns something other than SSH_AGAIN and gives
  // that value; SSH_ERROR becomes an error with libssh's text. Fails at once when the loop
  // has ended, and when the loop ends before the step finished.
  core::Result<int> Run(std::function<int(ssh_session)> step, const core::Context* ctx = nullptr);
  // Like Run without waiting: done gets the outcome on the loop thread (or on the caller's
  // thread when the loop has already ended), exactly once. done must return quickly.
  using StepDone = std::function<void(int rc, const std::optional<core::Error>& err)>;
  void Post(std::function<int(ssh_session)> step, StepDone done);

  // Remote forwards (loop thread only, from a step): connections the server opens for
  // `port` (as it reported it bound) are accepted and joined to a socket from dial; a
  // "forwarded-tcpip" channel for any other port is refused.
  void AddRemoteForward(int port, TargetDialer dial, std::shared_ptr<TunnelStats> stats);
  void RemoveRemoteForward(int port);

  // Agent forwarding. The socket of the local agent is fixed before the loop starts (empty:
  // this connection never forwards the agent). Arm (loop thread only, from the step that sends
  // "auth-agent-req@openssh.com" on `session`) lets the server open "auth-agent@openssh.com"
  // channels, each relayed to a new connection to that socket, while `session` is open; when
  // it ends, the relays open for it are closed. Any other agent channel is refused, as are
  // more than kMaxAgentChannels at once.
  static constexpr int kMaxAgentChannels = 8;
  const std::string& AgentSocket() const { return agent_socket_; }
  void ArmAgentForwarding(const std::shared_ptr<ChannelState>& session);

  // Hands a channel to the loop's service list (call on the loop thread, from a step).
  void Register(const std::shared_ptr<ChannelState>& st);
  // Asks the loop to look at its channels again (after a read freed room, a write, a close).
  void Wake();

  // Ends the loop: every channel fails, the session is disconnected and freed, the thread is
  // joined (unless called from the loop thread itself). Repeated calls do nothing more.
  void Stop();
  bool Ended() const { return ended_.load(); }
  // A context that ends when the loop has ended (drop or Stop).
  core::Context Done() const { return done_; }
  // Why the loop ended; empty while it runs and after a plain Stop.
  std::optional<core::Error> EndError() const;
  // Runs fn on the loop thread once the loop has ended and the session is freed.
  void OnEnded(std::function<void()> fn);

 private:
  struct Op;
  IoLoop(ssh_session session, std::string label);
  void Main();
  void Teardown(const core::Error& why, bool dropped);
  // One pass over a channel; true when more work is ready at once. The steps, in order:
  bool Service(ChannelState& c);
  // remote output -> the channel's buffers while they have room (false: the channel failed);
  bool PullOutput(ChannelState& c, bool tunnel, bool& more);
  // queued input -> libssh, one slice within the remote window (false: the channel failed);
  bool PushInput(ChannelState& c, bool& more);
  // EOF and close as asked, or the peer's close once everything was read (true: ended).
  bool EndIfDone(ChannelState& c, bool tunnel);
  bool ServiceTunnel(ChannelState& c);
  void DrainTunnel(ChannelState& c);
  // libssh tells of every channel packet it takes in, whichever call took it in (a read of
  // another stream, a write, a poll): the pass that follows moves it, so no reply waits for
  // the poll's time-out. The bytes stay in libssh for PullOutput (the callback takes none).
  static int OnChannelData(ssh_session, ssh_channel, void*, uint32_t, int, void* self);
  void UpdateSockMask(ChannelState& c, short want);
  void Finish(ChannelState& c, std::optional<core::Error> err);
  static int OnWake(int fd, int revents, void* self);
  static int OnMessage(ssh_session session, ssh_message msg, void* self);
  int AgentRelaySocket();  // for an agent channel the server opens: -1 refuses
  bool AgentSessionOpen() const;
  void EndAgentRelaysIfOrphaned();
  // A tunnel socket's readiness as a poll reported it; `state` is its ChannelState.
  static int OnSock(int fd, int revents, void* state);

  ssh_session session_;
  ssh_event event_ = nullptr;
  int wake_fd_ = -1;
  std::string label_;
  std::thread thread_;
  std::thread::id loop_id_;
  core::Context done_;

  mutable std::mutex mu_;  // guards ops_in_, end_error_, on_ended_
  std::mutex join_mu_;     // guards joined_ (held while joining, never by the loop)
  std::deque<std::shared_ptr<Op>> ops_in_;
  std::optional<core::Error> end_error_;
  std::vector<std::function<void()>> on_ended_;
  bool joined_ = false;

  std::atomic<bool> stop_{false};
  std::atomic<bool> ended_{false};
  // Set by Wake before it signals the descriptor. libssh also polls the wake descriptor while
  // a channel is being read, and may swallow a wake-up there; the flag survives that, so the
  // loop never sleeps on work it was woken for.
  std::atomic<bool> wake_pending_{false};

  // Loop thread only.
  std::chrono::milliseconds keepalive_{0};
  std::chrono::steady_clock::time_point next_keepalive_{};
  // Keep-alive: how long the server has been silent, from the kernel's view of the socket;
  // empty where that cannot be known (a tunnel through a jump host is not a TCP socket).
  std::optional<std::chrono::milliseconds> ServerSilence() const;
  std::vector<std::shared_ptr<Op>> ops_;
  std::vector<std::shared_ptr<ChannelState>> channels_;
  struct RemoteForward {
    TargetDialer dial;
    std::shared_ptr<TunnelStats> stats;
  };
  std::map<int, RemoteForward> remote_forwards_;  // by the port the server bound
  bool message_cb_set_ = false;
  void SetMessageCallback();
  std::string agent_socket_;                   // set before the thread starts, then read-only
  std::weak_ptr<ChannelState> agent_session_;  // the session that asked for forwarding
  std::shared_ptr<TunnelStats> agent_stats_ = std::make_shared<TunnelStats>();
  bool data_arrived_ = false;                          // set by OnChannelData since the pass began
  struct ssh_channel_callbacks_struct channel_cb_ {};  // shared by every channel; userdata this
};

}  // namespace ssh
