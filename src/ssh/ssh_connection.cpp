#include "ssh/ssh_connection.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include <fmt/format.h>

#include "core/logger.h"
#include "ssh/fingerprint.h"
#include "ssh/io_loop.h"

namespace ssh {
namespace {

using Clock = std::chrono::steady_clock;

void LibraryInit() {
  static std::once_flag once;
  std::call_once(once, [] { ssh_init(); });
}

std::string SessionError(ssh_session s) {
  const char* e = ssh_get_error(s);
  return (e && *e) ? std::string(e) : std::string("未知错误");
}

int PollTimeoutMs(const core::Context& ctx, std::optional<Clock::time_point> limit) {
  int ms = 100;  // wake up regularly to notice a cancelled context
  auto now = Clock::now();
  auto clip = [&](Clock::time_point t) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(t - now).count();
    ms = static_cast<int>(std::clamp<long long>(left, 0, ms));
  };
  if (limit) clip(*limit);
  if (auto d = ctx.Deadline()) clip(*d);
  return ms;
}

// Connects a non-blocking TCP socket within the limit; the descriptor is the caller's.
core::Result<int> DialTcp(const core::Context& ctx, const std::string& host, int port,
                          std::chrono::milliseconds timeout) {
  const std::string what = fmt::format("dial tcp {}:{}", host, port);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  std::string port_text = std::to_string(port);
  int gai = getaddrinfo(host.c_str(), port_text.c_str(), &hints, &res);
  if (gai != 0) return core::Fail(fmt::format("{}: {}", what, gai_strerror(gai)));
  const auto limit = Clock::now() + timeout;
  std::string last = "no address";
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    int fd = socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      last = std::strerror(errno);
      continue;
    }
    int rc = connect(fd, ai->ai_addr, ai->ai_addrlen);
    if (rc != 0 && errno != EINPROGRESS) {
      last = std::strerror(errno);
      close(fd);
      continue;
    }
    bool connected = rc == 0;
    while (!connected) {
      if (ctx.Done()) {
        close(fd);
        freeaddrinfo(res);
        return core::Fail(fmt::format("{}: {}", what, ctx.Reason()));
      }
      if (Clock::now() >= limit) {
        last = "i/o timeout";
        break;
      }
      pollfd p{fd, POLLOUT, 0};
      int n = poll(&p, 1, PollTimeoutMs(ctx, limit));
      if (n < 0 && errno != EINTR) {
        last = std::strerror(errno);
        break;
      }
      if (n > 0) {
        int soerr = 0;
        socklen_t len = sizeof soerr;
        getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &len);
        if (soerr != 0) {
          last = std::strerror(soerr);
          break;
        }
        connected = true;
      }
    }
    if (!connected) {
      close(fd);
      if (last == "i/o timeout") break;
      continue;
    }
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    freeaddrinfo(res);
    return fd;
  }
  freeaddrinfo(res);
  return core::Fail(fmt::format("{}: {}", what, last));
}

// Repeats a non-blocking libssh call until it stops answering `again`, waiting on the socket.
template <typename F>
core::Result<int> Drive(const core::Context& ctx, ssh_session s, int again, F call) {
  while (true) {
    int rc = call();
    if (rc != again) return rc;
    if (ctx.Done()) return core::Fail(ctx.Err());
    int fd = ssh_get_fd(s);
    if (fd < 0) return rc;
    const int flags = ssh_get_poll_flags(s);
    if (flags & SSH_READ_PENDING) continue;  // libssh holds unprocessed input: call again
    short ev = POLLIN;
    if (flags & SSH_WRITE_PENDING) ev |= POLLOUT;
    pollfd p{fd, ev, 0};
    poll(&p, 1, std::min(PollTimeoutMs(ctx, std::nullopt), 10));
  }
}

struct SessionFree {
  void operator()(ssh_session s) const { FreeSession(s); }
};
using SessionPtr = std::unique_ptr<std::remove_pointer_t<ssh_session>, SessionFree>;

}  // namespace

const core::Error& ErrNoAuthMethod() {
  static const core::Error err = core::Error::Sentinel("未提供认证方式");
  return err;
}

core::Result<std::shared_ptr<SshConnection>> SshConnection::Connect(const core::Context& ctx,
                                                                    DialOptions opts) {
  LibraryInit();
  auto& log = core::NewLogger();
  const std::string address_text = fmt::format("{}:{}", opts.address, opts.port);
  int fd = opts.fd;
  if (fd < 0) {
    auto dialled = DialTcp(ctx, opts.address, opts.port, opts.connect_timeout);
    if (!dialled) return core::Fail(dialled.error());
    fd = *dialled;
  } else {
    int fl = fcntl(fd, F_GETFL);
    fcntl(fd, F_SETFL, fl | O_NONBLOCK);
  }

  ssh_session raw = ssh_new();
  if (raw == nullptr) {
    close(fd);
    return core::Fail("无法创建 SSH 会话");
  }
  SessionPtr s(raw);
  bool no_config = false;
  int port = opts.port;
  socket_t sock = fd;
  ssh_options_set(raw, SSH_OPTIONS_PROCESS_CONFIG, &no_config);
  ssh_options_set(raw, SSH_OPTIONS_HOST, opts.address.c_str());
  ssh_options_set(raw, SSH_OPTIONS_PORT, &port);
  ssh_options_set(raw, SSH_OPTIONS_USER, opts.user.c_str());
  // Trust is decided by the caller's check; libssh's own known-hosts files stay untouched.
  ssh_options_set(raw, SSH_OPTIONS_KNOWNHOSTS, "/dev/null");
  ssh_options_set(raw, SSH_OPTIONS_GLOBAL_KNOWNHOSTS, "/dev/null");
  ssh_options_set(raw, SSH_OPTIONS_FD, &sock);  // the session closes it from now on
  ssh_set_blocking(raw, 0);

  auto connected = Drive(ctx, raw, SSH_AGAIN, [&] { return ssh_connect(raw); });
  if (!connected) return core::Fail(connected.error());
  if (*connected != SSH_OK) return core::Fail("SSH 握手失败: " + SessionError(raw));

  // Host key, right after the key exchange and before any authentication.
  ssh_key server_key = nullptr;
  if (ssh_get_server_publickey(raw, &server_key) != SSH_OK) {
    return core::Fail("SSH 握手失败: " + SessionError(raw));
  }
  auto fp = FingerprintOf(server_key);
  const char* key_type = ssh_key_type_to_char(ssh_key_type(server_key));
  HostKeyOffer offer{fp ? *fp : std::string(), key_type ? key_type : "",
                     fmt::format("{}:{}", opts.address, opts.port)};
  ssh_key_free(server_key);
  if (!fp) return core::Fail(fp.error());
  if (!opts.host_key_check) return core::Fail("缺少主机密钥校验");
  if (auto st = opts.host_key_check(offer); !st) {
    log.Warn("ssh host key rejected", {{"peer", address_text}, {"fingerprint", *fp}});
    return core::Fail(st.error());
  }

  core::Result<int> auth = SSH_AUTH_DENIED;
  const char* method = "";
  switch (opts.auth.kind) {
    case AuthMethod::Kind::kNone:
      return core::Fail(ErrNoAuthMethod());
    case AuthMethod::Kind::kPassword:
      method = "password";
      auth = Drive(ctx, raw, SSH_AUTH_AGAIN, [&] {
        return ssh_userauth_password(raw, nullptr, opts.auth.password.c_str());
      });
      break;
    case AuthMethod::Kind::kPublicKey:
      method = "publickey";
      if (!opts.auth.key) return core::Fail("未配置私钥");
      auth = Drive(ctx, raw, SSH_AUTH_AGAIN,
                   [&] { return ssh_userauth_publickey(raw, nullptr, opts.auth.key.get()); });
      break;
  }
  if (!auth) return core::Fail(auth.error());
  if (*auth != SSH_AUTH_SUCCESS) {
    return core::Fail(fmt::format("认证失败 ({}): {}", method, SessionError(raw)));
  }

  auto loop = IoLoop::Start(raw, address_text, opts.keepalive_interval);
  if (!loop) return core::Fail(loop.error());
  s.release();  // the loop owns the session now

  std::shared_ptr<SshConnection> conn(new SshConnection());
  conn->loop_ = std::move(*loop);
  conn->address_text_ = address_text;
  conn->fingerprint_ = *fp;
  if (opts.jump) {
    conn->jump_ = opts.jump;
    // A jump connection lives exactly as long as the connection tunnelled through it.
    conn->loop_->OnEnded([jump = opts.jump] { jump->Close(); });
  }
  log.Debug("ssh connected", {{"peer", address_text}, {"method", method}});
  return conn;
}

SshConnection::~SshConnection() { Close(); }

void SshConnection::Close() {
  if (loop_) loop_->Stop();
}

bool SshConnection::IsClosed() const { return !loop_ || loop_->Ended(); }

core::Context SshConnection::Done() const { return loop_->Done(); }

std::optional<core::Error> SshConnection::EndError() const { return loop_->EndError(); }

namespace {

// The loop step that opens one channel: `open` is libssh's open call for the kind of channel
// (session, direct-tcpip); it is repeated until libssh stops answering SSH_AGAIN. On success
// `on_open` runs (still on the loop) and the loop takes the channel into its service list.
std::function<int(ssh_session)> OpenStep(std::shared_ptr<ChannelState> st, IoLoop* loop,
                                         std::function<int(ssh_channel)> open,
                                         std::function<void()> on_open = {}) {
  return [st = std::move(st), loop, open = std::move(open),
          on_open = std::move(on_open)](ssh_session s) -> int {
    if (st->ch == nullptr) st->ch = ssh_channel_new(s);
    if (st->ch == nullptr) return SSH_ERROR;
    int rc = open(st->ch);
    if (rc == SSH_OK) {
      if (on_open) on_open();
      loop->Register(st);
    }
    if (rc == SSH_ERROR) {
      ssh_channel_free(st->ch);
      st->ch = nullptr;
    }
    return rc;
  };
}

std::function<int(ssh_channel)> ForwardTo(const std::string& host, int port) {
  return [host, port](ssh_channel ch) {
    return ssh_channel_open_forward(ch, host.c_str(), port, "127.0.0.1", 0);
  };
}

}  // namespace

core::Result<std::shared_ptr<SshChannel>> SshConnection::OpenSession(const core::Context* ctx) {
  auto st = std::make_shared<ChannelState>();
  auto r = loop_->Run(OpenStep(st, loop_.get(), ssh_channel_open_session), ctx);
  if (!r) return core::Fail(r.error());
  return std::make_shared<SshChannel>(loop_, st);
}

core::Result<std::shared_ptr<SshChannel>> SshConnection::OpenDirectTcpip(
    const std::string& host, int port, const core::Context* ctx) {
  auto st = std::make_shared<ChannelState>();
  auto r = loop_->Run(OpenStep(st, loop_.get(), ForwardTo(host, port)), ctx);
  if (!r) return core::Fail(r.error());
  return std::make_shared<SshChannel>(loop_, st);
}

void SshConnection::SpliceDirectTcpip(Splice req) {
  const int sock = req.sock;
  int fl = fcntl(sock, F_GETFL);
  fcntl(sock, F_SETFL, fl | O_NONBLOCK);
  auto st = std::make_shared<ChannelState>();
  auto open = [host = req.host, port = req.port, oh = req.origin_host,
               op = req.origin_port](ssh_channel ch) {
    return ssh_channel_open_forward(ch, host.c_str(), port, oh.c_str(), op);
  };
  auto on_open = [st, sock, greeting = std::move(req.greeting), pending = std::move(req.pending),
                  stats = req.stats] {
    st->sock = sock;
    st->half_close = true;
    st->stats = stats;
    if (stats) stats->open.fetch_add(1);
    std::lock_guard lk(st->mu);
    if (!greeting.empty()) st->in[0].Append(greeting);
    if (!pending.empty()) {
      st->out.Append(pending);
      st->out_queued += pending.size();
    }
  };
  loop_->Post(OpenStep(st, loop_.get(), std::move(open), std::move(on_open)),
              [st, sock, refusal = std::move(req.refusal), opened = std::move(req.opened)](
                  int rc, const std::optional<core::Error>& err) {
                if (rc == SSH_OK && !err) {
                  if (opened) opened(std::nullopt);
                  return;
                }
                // The loop never took the socket.
                if (!refusal.empty()) {
                  ssize_t n = send(sock, refusal.data(), refusal.size(), MSG_NOSIGNAL);
                  (void)n;
                }
                close(sock);
                if (opened) opened(err ? *err : core::Error("无法打开转发通道"));
              });
}

core::Result<int> SshConnection::ListenRemote(const std::string& address, int port,
                                              TargetDialer dial, std::shared_ptr<TunnelStats> stats,
                                              const core::Context* ctx) {
  auto bound = std::make_shared<int>(0);
  IoLoop* loop = loop_.get();
  auto r = loop_->Run(
      [address, port, bound, dial = std::move(dial), stats, loop](ssh_session s) -> int {
        int rc = ssh_channel_listen_forward(s, address.empty() ? nullptr : address.c_str(), port,
                                            bound.get());
        if (rc == SSH_OK) {
          if (*bound == 0) *bound = port;
          loop->AddRemoteForward(*bound, dial, stats);
        }
        return rc;
      },
      ctx);
  if (!r) return core::FailWrap("服务器拒绝了远程端口转发", r.error());
  if (*r != SSH_OK) return core::Fail("服务器拒绝了远程端口转发");
  return *bound;
}

core::Status SshConnection::CancelRemote(const std::string& address, int port) {
  IoLoop* loop = loop_.get();
  auto r = loop_->Run([address, port, loop](ssh_session s) -> int {
    loop->RemoveRemoteForward(port);
    return ssh_channel_cancel_forward(s, address.empty() ? nullptr : address.c_str(), port);
  });
  if (!r) return core::Fail(r.error());
  return core::Ok();
}

core::Result<int> SshConnection::OpenTunnel(const std::string& host, int port) {
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
    return core::Fail(fmt::format("无法创建本地通道: {}", std::strerror(errno)));
  }
  int fl = fcntl(sv[0], F_GETFL);
  fcntl(sv[0], F_SETFL, fl | O_NONBLOCK);
  auto st = std::make_shared<ChannelState>();
  int ours = sv[0];
  // From the open on, the loop owns our end of the socket pair and closes it.
  auto r = loop_->Run(
      OpenStep(st, loop_.get(), ForwardTo(host, port), [st, ours] { st->sock = ours; }));
  if (!r || st->sock < 0) {
    // The step never succeeded, so the loop never took our end.
    close(sv[0]);
    close(sv[1]);
    if (!r) return core::Fail(r.error());
    return core::Fail("无法打开转发通道");
  }
  loop_->Wake();
  return sv[1];
}

}  // namespace ssh
