#include "ssh/io_loop.h"

#include <fmt/format.h>
#include <libssh/server.h>  // ssh_send_keepalive, which clients use too
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "core/logger.h"

namespace ssh {

void FreeSession(ssh_session session) {
  ssh_options_set(session, SSH_OPTIONS_FD, nullptr);  // "not the caller's": closed on disconnect
  ssh_disconnect(session);
  ssh_free(session);
}

namespace {

constexpr size_t kSlice = 32 * 1024;          // bytes moved per libssh call
constexpr int kSlicesPerPass = 4;             // most slices per channel and direction per pass
constexpr size_t kInCap = 256 * 1024;         // unread output held per stream before reading stops
constexpr size_t kTunnelOutCap = 256 * 1024;  // tunnel bytes queued toward the channel
// How long a tunnel whose channel the server closed waits for its local side to take the last
// bytes (a client that stopped reading must not hold the socket for ever).
constexpr std::chrono::seconds kDrainLimit{30};

std::string SessionError(ssh_session s) {
  const char* e = ssh_get_error(s);
  return (e && *e) ? std::string(e) : std::string("未知错误");
}

}  // namespace

struct IoLoop::Op {
  std::function<int(ssh_session)> step;
  std::mutex mu;  // guards done, rc, err
  std::condition_variable cv;
  bool done = false;
  int rc = SSH_ERROR;
  std::optional<core::Error> err;
  StepDone on_done;  // Post: told of the outcome instead of a waiter

  void Complete(int r, std::optional<core::Error> e) {
    {
      std::lock_guard lk(mu);
      if (done) return;
      done = true;
      rc = r;
      err = std::move(e);
    }
    cv.notify_all();
    if (on_done) {
      on_done(r, err);
      on_done = nullptr;
    }
  }
};

IoLoop::IoLoop(ssh_session session, std::string label)
    : session_(session),
      label_(std::move(label)),
      done_(core::Context::WithCancel(core::Context::Background())) {}

core::Result<std::shared_ptr<IoLoop>> IoLoop::Start(ssh_session session, std::string label,
                                                    std::chrono::milliseconds keepalive,
                                                    std::string agent_socket) {
  std::shared_ptr<IoLoop> loop(new IoLoop(session, std::move(label)));
  loop->agent_socket_ = std::move(agent_socket);
  loop->keepalive_ = keepalive;
  loop->next_keepalive_ = std::chrono::steady_clock::now() + keepalive;
  loop->wake_fd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  loop->event_ = ssh_event_new();
  if (loop->wake_fd_ < 0 || loop->event_ == nullptr ||
      ssh_event_add_fd(loop->event_, loop->wake_fd_, POLLIN, &IoLoop::OnWake, loop.get()) !=
          SSH_OK ||
      ssh_event_add_session(loop->event_, session) != SSH_OK) {
    // The caller still owns the session.
    if (loop->event_) {
      ssh_event_remove_fd(loop->event_, loop->wake_fd_);
      ssh_event_remove_session(loop->event_, session);
      ssh_event_free(loop->event_);
      loop->event_ = nullptr;
    }
    loop->session_ = nullptr;
    loop->ended_ = true;
    return core::Fail("无法创建 SSH 事件循环");
  }
  IoLoop* raw = loop.get();
  loop->thread_ = std::thread([raw] { raw->Main(); });
  loop->loop_id_ = loop->thread_.get_id();
  return loop;
}

IoLoop::~IoLoop() {
  Stop();
  if (thread_.joinable()) thread_.detach();  // only when the last owner let go on the loop itself
  if (wake_fd_ >= 0) close(wake_fd_);
}

int IoLoop::OnWake(int fd, int, void*) {
  uint64_t v;
  while (read(fd, &v, sizeof v) > 0) {
  }
  return 0;
}

int IoLoop::OnSock(int, int revents, void* state) {
  auto* c = static_cast<ChannelState*>(state);
  if (revents & (POLLIN | POLLHUP | POLLERR)) c->sock_readable = true;
  if (revents & (POLLOUT | POLLHUP | POLLERR)) c->sock_writable = true;
  return 0;
}

std::optional<std::chrono::milliseconds> IoLoop::ServerSilence() const {
  socket_t fd = ssh_get_fd(session_);
  if (fd == SSH_INVALID_SOCKET) return std::nullopt;
  struct tcp_info info {};
  socklen_t len = sizeof info;
  if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0) return std::nullopt;
  return std::chrono::milliseconds(info.tcpi_last_data_recv);
}

void IoLoop::Wake() {
  wake_pending_.store(true, std::memory_order_release);
  uint64_t one = 1;
  ssize_t n = write(wake_fd_, &one, sizeof one);
  (void)n;  // a full counter already means "wake"
}

core::Result<int> IoLoop::Run(std::function<int(ssh_session)> step, const core::Context* ctx) {
  auto op = std::make_shared<Op>();
  op->step = std::move(step);
  {
    std::lock_guard lk(mu_);
    if (ended_ || stop_)
      return core::Fail(end_error_ ? *end_error_ : core::Error("SSH 连接已关闭"));
    ops_in_.push_back(op);
  }
  Wake();
  uint64_t cb = ctx ? ctx->OnDone([op] {
    { std::lock_guard lk(op->mu); }
    op->cv.notify_all();
  })
                    : 0;
  std::unique_lock lk(op->mu);
  op->cv.wait(lk, [&] { return op->done || (ctx && ctx->Done()); });
  bool done = op->done;
  int rc = op->rc;
  auto err = op->err;
  lk.unlock();
  if (ctx) ctx->RemoveCallback(cb);
  if (!done) return core::Fail(ctx->Err());
  if (err) return core::Fail(*err);
  return rc;
}

void IoLoop::Post(std::function<int(ssh_session)> step, StepDone done) {
  auto op = std::make_shared<Op>();
  op->step = std::move(step);
  op->on_done = std::move(done);
  std::optional<core::Error> refused;
  {
    std::lock_guard lk(mu_);
    if (ended_ || stop_) {
      refused = end_error_ ? *end_error_ : core::Error("SSH 连接已关闭");
    } else {
      ops_in_.push_back(op);
    }
  }
  if (refused) {
    op->Complete(SSH_ERROR, std::move(refused));
    return;
  }
  Wake();
}

void IoLoop::SetMessageCallback() {
  if (!message_cb_set_) {
    ssh_set_message_callback(session_, &IoLoop::OnMessage, this);
    message_cb_set_ = true;
  }
}

void IoLoop::AddRemoteForward(int port, TargetDialer dial, std::shared_ptr<TunnelStats> stats) {
  SetMessageCallback();
  remote_forwards_[port] = RemoteForward{std::move(dial), std::move(stats)};
}

void IoLoop::ArmAgentForwarding(const std::shared_ptr<ChannelState>& session) {
  if (agent_socket_.empty()) return;
  SetMessageCallback();
  agent_session_ = session;
}

bool IoLoop::AgentSessionOpen() const {
  auto s = agent_session_.lock();
  if (!s || s->ch == nullptr) return false;
  std::lock_guard lk(s->mu);
  return !s->closed && !s->close_requested;
}

// A forwarded agent lives only as long as the session that asked for it.
void IoLoop::EndAgentRelaysIfOrphaned() {
  if (agent_session_.expired() && agent_stats_->open.load() == 0) return;
  if (AgentSessionOpen()) return;
  agent_session_.reset();
  for (auto& c : channels_) {
    if (!c->agent_filter) continue;
    {
      std::lock_guard lk(c->mu);
      c->close_requested = true;
      c->in[0].Clear();
    }
    Wake();
  }
}

namespace {

// A non-blocking connection to the local agent's socket; -1 when there is none to reach.
int DialAgent(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof addr.sun_path) return -1;
  std::memcpy(addr.sun_path, path.data(), path.size());
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 && errno != EINPROGRESS &&
      errno != EAGAIN) {
    close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

int IoLoop::AgentRelaySocket() {
  auto& log = core::NewLogger();
  if (agent_socket_.empty() || !AgentSessionOpen()) {
    log.Warn("ssh refused an agent channel: forwarding was not asked for", {{"peer", label_}});
    return -1;
  }
  if (agent_stats_->open.load() >= kMaxAgentChannels) {
    log.Warn("ssh refused an agent channel: too many open", {{"peer", label_}});
    return -1;
  }
  const int sock = DialAgent(agent_socket_);
  if (sock < 0) {
    log.Warn("ssh refused an agent channel: the local agent cannot be reached",
             {{"peer", label_}, {"err", std::string(std::strerror(errno))}});
  }
  return sock;
}

void IoLoop::RemoveRemoteForward(int port) { remote_forwards_.erase(port); }

// Runs inside libssh's packet handling on the loop thread. Answering 1 lets libssh refuse the
// request (an open failure for a channel); 0 says it was answered here.
int IoLoop::OnMessage(ssh_session, ssh_message msg, void* self) {
  auto* loop = static_cast<IoLoop*>(self);
  if (ssh_message_type(msg) != SSH_REQUEST_CHANNEL_OPEN) return 1;
  int sock = -1;
  std::shared_ptr<TunnelStats> stats;
  const bool agent = ssh_message_subtype(msg) == SSH_CHANNEL_AUTH_AGENT;
  if (agent) {
    sock = loop->AgentRelaySocket();
    if (sock < 0) return 1;
    stats = loop->agent_stats_;
  } else if (ssh_message_subtype(msg) == SSH_CHANNEL_FORWARDED_TCPIP) {
    const int port = ssh_message_channel_request_open_destination_port(msg);
    auto it = loop->remote_forwards_.find(port);
    if (it == loop->remote_forwards_.end()) {
      core::NewLogger().Warn("ssh refused forwarded channel for a port never asked for",
                             {{"peer", loop->label_}, {"port", port}});
      return 1;
    }
    sock = it->second.dial ? it->second.dial() : -1;
    if (sock < 0) return 1;
    stats = it->second.stats;
  } else {
    return 1;
  }
  ssh_channel ch = ssh_message_channel_request_open_reply_accept(msg);
  if (ch == nullptr) {
    close(sock);
    return 0;
  }
  auto st = std::make_shared<ChannelState>();
  st->ch = ch;
  st->sock = sock;
  st->half_close = true;
  st->sock_connecting = true;
  st->stats = std::move(stats);
  if (agent) st->agent_filter = std::make_unique<AgentRequestFilter>();
  if (st->stats) st->stats->open.fetch_add(1);
  loop->Register(st);
  loop->data_arrived_ = true;  // serve it in the pass that follows
  return 0;
}

void IoLoop::Register(const std::shared_ptr<ChannelState>& st) {
  if (channel_cb_.size == 0) {
    channel_cb_.userdata = this;
    channel_cb_.channel_data_function = &IoLoop::OnChannelData;
    ssh_callbacks_init(&channel_cb_);
  }
  ssh_set_channel_callbacks(st->ch, &channel_cb_);
  channels_.push_back(st);
}

int IoLoop::OnChannelData(ssh_session, ssh_channel, void*, uint32_t, int, void* self) {
  static_cast<IoLoop*>(self)->data_arrived_ = true;
  return 0;  // nothing taken: the bytes stay buffered in libssh for PullOutput
}

void IoLoop::Stop() {
  stop_ = true;
  if (wake_fd_ >= 0) Wake();
  if (std::this_thread::get_id() == loop_id_) return;
  std::lock_guard lk(join_mu_);
  if (!joined_ && thread_.joinable()) {
    thread_.join();
    joined_ = true;
  }
}

std::optional<core::Error> IoLoop::EndError() const {
  std::lock_guard lk(mu_);
  return end_error_;
}

void IoLoop::OnEnded(std::function<void()> fn) {
  {
    std::lock_guard lk(mu_);
    if (!ended_) {
      on_ended_.push_back(std::move(fn));
      return;
    }
  }
  fn();
}

void IoLoop::Finish(ChannelState& c, std::optional<core::Error> err) {
  if (c.sock >= 0) {
    UpdateSockMask(c, 0);
    close(c.sock);
    c.sock = -1;
    if (c.stats) c.stats->open.fetch_sub(1);
  }
  {
    std::lock_guard lk(c.mu);
    if (!c.closed) {
      c.closed = true;
      if (err && !c.error) c.error = std::move(err);
    }
  }
  c.cv.notify_all();
}

void IoLoop::UpdateSockMask(ChannelState& c, short want) {
  if (c.sock < 0 || want == c.sock_mask) return;
  if (c.sock_mask != 0) ssh_event_remove_fd(event_, c.sock);
  c.sock_mask = 0;
  // The socket leaves the poll set (Finish) before its ChannelState can be freed.
  if (want != 0 && ssh_event_add_fd(event_, c.sock, want, &IoLoop::OnSock, &c) == SSH_OK) {
    c.sock_mask = want;
  }
}

// Moves bytes between a tunnel's socket and its channel buffers; true when more work is ready.
bool IoLoop::ServiceTunnel(ChannelState& c) {
  bool more = false;
  char buf[kSlice];
  if (c.sock_connecting) {
    // A remote forward's connect toward its target: wait until it completes or fails.
    pollfd p{c.sock, POLLOUT, 0};
    if (poll(&p, 1, 0) <= 0) {
      UpdateSockMask(c, POLLOUT);
      return false;
    }
    int err = 0;
    socklen_t len = sizeof err;
    if (getsockopt(c.sock, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) {
      std::lock_guard lk(c.mu);
      c.sock_eof = true;
      c.close_requested = true;
      c.in[0].Clear();
      UpdateSockMask(c, 0);
      return false;
    }
    c.sock_connecting = false;
  }
  // Channel output -> socket.
  {
    std::unique_lock lk(c.mu);
    while (!c.in[0].Empty() && c.sock_writable) {
      std::string_view front = c.in[0].Front();
      ssize_t n = send(c.sock, front.data(), std::min(front.size(), kSlice), MSG_NOSIGNAL);
      if (n > 0) {
        c.in[0].Consume(static_cast<size_t>(n));
        if (c.stats) c.stats->to_local.fetch_add(static_cast<uint64_t>(n));
        continue;
      }
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        c.sock_writable = false;
        break;
      }
      // The local side is gone: nothing more to deliver.
      c.in[0].Clear();
      c.sock_eof = true;
      c.close_requested = true;
      break;
    }
    if (c.in[0].Empty() && c.remote_eof && c.sock >= 0 && !c.sock_wr_shut) {
      shutdown(c.sock, SHUT_WR);
      c.sock_wr_shut = true;
    }
    // A forwarded stream ends once both directions have: the local side finished writing
    // (its end of file was passed on) and the remote side's end of file was delivered.
    if (c.half_close && c.sock_eof && c.sock_wr_shut && c.out.Empty()) c.close_requested = true;
  }
  // Socket -> channel input.
  while (!c.sock_eof && c.sock_readable) {
    {
      std::lock_guard lk(c.mu);
      if (c.out.Size() >= kTunnelOutCap) break;
    }
    ssize_t n = recv(c.sock, buf, sizeof buf, 0);
    if (n > 0) {
      std::lock_guard lk(c.mu);
      c.out.Append(buf, static_cast<size_t>(n));
      c.out_queued += static_cast<uint64_t>(n);
      if (c.stats) c.stats->to_remote.fetch_add(static_cast<uint64_t>(n));
      more = true;
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      c.sock_readable = false;
      break;
    }
    c.sock_eof = true;
    std::lock_guard lk(c.mu);
    c.eof_requested = true;
    if (c.half_close && n == 0) {
      // The local side finished writing: pass the end of file on and keep delivering the
      // remote side's bytes until it ends too.
      if (c.sock_wr_shut && c.out.Empty()) c.close_requested = true;
      more = true;
    } else {
      // End of the local stream (or an error): the tunnelled connection is over, so finish
      // sending what was queued and close the channel.
      c.close_requested = true;
    }
  }
  short want = 0;
  {
    std::lock_guard lk(c.mu);
    if (!c.sock_eof && c.out.Size() < kTunnelOutCap) want |= POLLIN;
    if (!c.in[0].Empty()) want |= POLLOUT;
  }
  UpdateSockMask(c, want);
  return more;
}

// A tunnel whose channel the server closed: its last bytes go to the local side as the socket
// takes them, then the socket closes. What the local side still sends has nowhere to go.
void IoLoop::DrainTunnel(ChannelState& c) {
  ServiceTunnel(c);
  bool done;
  {
    std::lock_guard lk(c.mu);
    c.out.Clear();
    // Delivered, or the local side went away (cleared), or the channel's owner closed it, or
    // the local side has not taken the bytes in time.
    done = c.in[0].Empty() || c.close_requested ||
           std::chrono::steady_clock::now() >= c.drain_deadline;
  }
  if (done) Finish(c, std::nullopt);
}

// One pass over one channel; true when the channel has more work ready right now.
bool IoLoop::Service(ChannelState& c) {
  bool more = false;
  const bool tunnel = c.sock >= 0;
  if (tunnel) more |= ServiceTunnel(c);
  if (!PullOutput(c, tunnel, more)) return false;
  if (tunnel) more |= ServiceTunnel(c);
  if (!PushInput(c, more)) return false;
  if (EndIfDone(c, tunnel)) return false;
  return more;
}

bool IoLoop::PullOutput(ChannelState& c, bool tunnel, bool& more) {
  char buf[kSlice];
  // Remote output -> channel buffers, while there is room.
  for (int stream = 0; stream < (tunnel ? 1 : 2); ++stream) {
    size_t budget = kSlicesPerPass * kSlice;
    while (budget > 0) {
      size_t held;
      {
        std::lock_guard lk(c.mu);
        held = c.in[stream].Size();
      }
      if (held >= kInCap) break;
      size_t want = std::min({kSlice, kInCap - held, budget});
      int n = ssh_channel_read_nonblocking(c.ch, buf, static_cast<uint32_t>(want), stream);
      if (n > 0 && c.agent_filter &&
          !c.agent_filter->Feed(std::string_view(buf, static_cast<size_t>(n)))) {
        core::NewLogger().Warn("ssh closed an agent channel: request refused",
                               {{"peer", label_}, {"why", c.agent_filter->Why()}});
        std::lock_guard lk(c.mu);
        c.close_requested = true;
        c.sock_eof = true;
        c.in[0].Clear();
        c.out.Clear();
        return true;
      }
      if (n > 0) {
        {
          std::lock_guard lk(c.mu);
          c.in[stream].Append(buf, static_cast<size_t>(n));
        }
        c.cv.notify_all();
        budget -= static_cast<size_t>(n);
        continue;
      }
      if (n == SSH_EOF) {
        if (stream == 0) {
          {
            std::lock_guard lk(c.mu);
            c.remote_eof = true;
          }
          c.cv.notify_all();
        }
      } else if (n < 0) {
        // A dead session fails every channel alike in Main(); only a channel's own failure
        // is reported here.
        if (ssh_is_connected(session_)) {
          Finish(c, core::Error("SSH 通道读取失败: " + SessionError(session_)));
        }
        return false;
      }
      break;
    }
    if (budget == 0) more = true;
  }
  return true;
}

bool IoLoop::PushInput(ChannelState& c, bool& more) {
  char buf[kSlice];
  // Queued input -> channel, a few slices per pass and never beyond the remote window.
  size_t pending;
  {
    std::lock_guard lk(c.mu);
    pending = c.out.Size();
  }
  for (int slices = 0; pending > 0 && slices < kSlicesPerPass; ++slices) {
    size_t window = ssh_channel_window_size(c.ch);
    size_t n = std::min({pending, window, kSlice});
    if (n > 0) {
      {
        std::lock_guard lk(c.mu);
        c.out.Peek(buf, n);
      }
      int w = ssh_channel_write(c.ch, buf, static_cast<uint32_t>(n));
      if (w < 0) {
        if (ssh_is_connected(session_)) {
          Finish(c, core::Error("SSH 通道写入失败: " + SessionError(session_)));
        }
        return false;
      }
      {
        std::lock_guard lk(c.mu);
        c.out.Consume(static_cast<size_t>(w));
        c.out_written += static_cast<uint64_t>(w);
        pending = c.out.Size();
      }
      c.cv.notify_all();
      if (pending > 0 && ssh_channel_window_size(c.ch) > 0) more = true;
      if (static_cast<size_t>(w) < n) break;
    } else {
      break;
    }
  }
  return true;
}

bool IoLoop::EndIfDone(ChannelState& c, bool tunnel) {
  bool eof_now = false, close_now = false;
  {
    std::lock_guard lk(c.mu);
    eof_now = c.eof_requested && c.out.Empty();
    close_now = c.close_requested && (c.out.Empty() || !c.eof_requested);
  }
  if (eof_now && !c.local_close_sent && ssh_channel_is_open(c.ch)) {
    ssh_channel_send_eof(c.ch);  // repeated calls are no-ops in libssh
  }
  if (close_now) {
    if (!c.local_close_sent && ssh_channel_is_open(c.ch)) ssh_channel_close(c.ch);
    c.local_close_sent = true;
    ssh_channel_free(c.ch);  // libssh keeps it until the peer's close arrives
    c.ch = nullptr;
    Finish(c, std::nullopt);
    return true;
  }
  // The peer closed the channel: finish once everything libssh holds has been read.
  if (ssh_channel_is_closed(c.ch) && ssh_channel_poll(c.ch, 0) <= 0 &&
      (tunnel || ssh_channel_poll(c.ch, 1) <= 0)) {
    int status = ssh_channel_get_exit_status(c.ch);
    {
      std::lock_guard lk(c.mu);
      c.remote_eof = true;
      if (status >= 0) c.exit_status = status;
    }
    bool undelivered = false;
    if (tunnel) {
      // Deliver what is still buffered toward the local side before closing it. A client
      // that cannot take it all now keeps its socket until it has: DrainTunnel goes on.
      c.sock_writable = true;
      ServiceTunnel(c);
      std::lock_guard lk(c.mu);
      undelivered = !c.in[0].Empty();
    }
    ssh_channel_free(c.ch);
    c.ch = nullptr;
    if (undelivered) {
      c.draining = true;
      c.drain_deadline = std::chrono::steady_clock::now() + kDrainLimit;
      return true;
    }
    Finish(c, std::nullopt);
    return true;
  }
  return false;
}

void IoLoop::Main() {
  pthread_setname_np(pthread_self(), "ssh-io");  // what top and perf show for it
  auto& log = core::NewLogger();
  std::optional<core::Error> why;
  bool dropped = false;
  bool busy = false;
  while (true) {
    {
      std::lock_guard lk(mu_);
      while (!ops_in_.empty()) {
        ops_.push_back(std::move(ops_in_.front()));
        ops_in_.pop_front();
      }
    }
    for (size_t i = 0; i < ops_.size();) {
      int rc = ops_[i]->step(session_);
      if (rc == SSH_AGAIN) {
        ++i;
        continue;
      }
      if (rc == SSH_ERROR) {
        ops_[i]->Complete(rc, core::Error(SessionError(session_)));
      } else {
        ops_[i]->Complete(rc, std::nullopt);
      }
      ops_.erase(ops_.begin() + static_cast<std::ptrdiff_t>(i));
    }
    busy = false;
    data_arrived_ = false;
    for (size_t i = 0; i < channels_.size();) {
      ChannelState& c = *channels_[i];
      bool closed;
      {
        std::lock_guard lk(c.mu);
        closed = c.closed;
      }
      if (!closed && c.draining) {
        DrainTunnel(c);
      } else if (!closed && c.ch != nullptr) {
        busy |= Service(c);
      }
      {
        std::lock_guard lk(c.mu);
        closed = c.closed;
      }
      if (closed) {
        channels_.erase(channels_.begin() + static_cast<std::ptrdiff_t>(i));
      } else {
        ++i;
      }
    }
    EndAgentRelaysIfOrphaned();
    // Reading one stream lets libssh take in whatever packets the socket holds, for any
    // channel: bytes that landed in a stream after its own pass must not wait for the poll's
    // time-out (a request/response channel would stall a whole second per reply).
    if (data_arrived_) busy = true;
    if (!ssh_is_connected(session_) ||
        (ssh_get_status(session_) & (SSH_CLOSED | SSH_CLOSED_ERROR))) {
      why = core::Error("SSH 连接已断开: " + SessionError(session_));
      dropped = true;
      break;
    }
    if (stop_) break;
    if (keepalive_.count() > 0 && std::chrono::steady_clock::now() >= next_keepalive_) {
      next_keepalive_ = std::chrono::steady_clock::now() + keepalive_;
      if (auto silent = ServerSilence()) {
        if (*silent >= keepalive_ * kKeepAliveMissed) {
          // [end] the network stopped carrying anything: lost, like a dropped connection.
          why = core::Error(
              fmt::format("SSH 连接已断开: 服务器 {} 秒无响应", silent->count() / 1000));
          dropped = true;
          break;
        }
        if (*silent >= keepalive_) ssh_send_keepalive(session_);
      }
    }
    // Taken only here, after the last libssh call of the pass (any of which may have drained
    // the wake descriptor): a Wake before this point gives a zero time-out and is served by
    // the next pass; a Wake after it signals the descriptor, which the poll below still sees.
    // (Clearing the flag at the top of the pass lost a Wake that set the flag just before the
    // clear and signalled just before a nested poll drained the descriptor: a second's stall.)
    const bool woken = wake_pending_.exchange(false, std::memory_order_acq_rel);
    int timeout = busy || woken ? 0 : !ops_.empty() ? 10 : 1000;
    if (keepalive_.count() > 0 && timeout > 0) {
      auto until = std::chrono::duration_cast<std::chrono::milliseconds>(
          next_keepalive_ - std::chrono::steady_clock::now());
      timeout = static_cast<int>(std::clamp<int64_t>(until.count() + 1, 1, timeout));
    }
    int rc = ssh_event_dopoll(event_, timeout);
    if (rc == SSH_ERROR && ssh_is_connected(session_)) {
      // A poll error without a dead session: avoid spinning on it.
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  if (dropped) {
    log.Info("ssh connection lost", {{"peer", label_}, {"err", why->Message()}});
  }
  Teardown(why ? *why : core::Error("SSH 连接已关闭"), dropped);
}

void IoLoop::Teardown(const core::Error& why, bool dropped) {
  {
    std::lock_guard lk(mu_);
    if (dropped) end_error_ = why;
    while (!ops_in_.empty()) {
      ops_.push_back(std::move(ops_in_.front()));
      ops_in_.pop_front();
    }
    stop_ = true;  // refuse new steps from here on
  }
  for (auto& op : ops_) op->Complete(SSH_ERROR, why);
  ops_.clear();
  for (auto& c : channels_) {
    c->ch = nullptr;  // freed with the session below
    Finish(*c, why);
  }
  channels_.clear();
  ssh_event_remove_fd(event_, wake_fd_);
  ssh_event_remove_session(event_, session_);
  ssh_event_free(event_);
  event_ = nullptr;
  FreeSession(session_);
  session_ = nullptr;
  std::vector<std::function<void()>> hooks;
  {
    std::lock_guard lk(mu_);
    ended_ = true;
    hooks.swap(on_ended_);
  }
  done_.Cancel();
  for (auto& h : hooks) h();
}

}  // namespace ssh
