#include "ssh/ssh_connection.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "core/logger.h"
#include "ssh/agent_probe.h"
#include "ssh/auth_prompt.h"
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

// A key file's text, within kMaxKeyFileBytes; none with the reason when it cannot be used.
// *missing tells that there is no such file.
core::Result<std::string> ReadKeyFile(const std::string& path, bool* missing) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  *missing = fd < 0 && errno == ENOENT;
  if (fd < 0) return core::Fail(std::strerror(errno));
  std::string text;
  char buf[8192];
  while (true) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
    if (text.size() > kMaxKeyFileBytes) {
      close(fd);
      core::SecureWipe(text);
      return core::Fail("文件过大，不是私钥");
    }
  }
  close(fd);
  return text;
}

// Whether the server would take the key whose public half is at pub_path; none when there is
// no readable public half (or the question failed).
std::optional<bool> ServerTakes(const core::Context& ctx, ssh_session s,
                                const std::string& pub_path) {
  ssh_key pub = nullptr;
  if (ssh_pki_import_pubkey_file(pub_path.c_str(), &pub) != SSH_OK || pub == nullptr) {
    return std::nullopt;
  }
  auto rc =
      Drive(ctx, s, SSH_AUTH_AGAIN, [&] { return ssh_userauth_try_publickey(s, nullptr, pub); });
  ssh_key_free(pub);
  if (!rc || *rc == SSH_AUTH_ERROR) return std::nullopt;
  return *rc == SSH_AUTH_SUCCESS;
}

// Agent identities, then the key files; SSH_AUTH_SUCCESS, SSH_AUTH_PARTIAL or
// SSH_AUTH_DENIED with `notes` saying what was tried (no secret in them).
core::Result<int> AuthAgentChain(const core::Context& ctx, ssh_session s, const AuthMethod& m,
                                 std::vector<std::string>& notes) {
  if (!m.agent_socket.empty()) {
    auto probe = ProbeAgent(m.agent_socket);
    if (!probe) {
      notes.push_back(probe.error().Message());
    } else if (*probe == 0) {
      notes.push_back("SSH Agent 中没有密钥");
    } else {
      ssh_options_set(s, SSH_OPTIONS_IDENTITY_AGENT, m.agent_socket.c_str());
      auto rc = Drive(ctx, s, SSH_AUTH_AGAIN, [&] { return ssh_userauth_agent(s, nullptr); });
      if (!rc) return rc;
      if (*rc == SSH_AUTH_SUCCESS || *rc == SSH_AUTH_PARTIAL) return rc;
      notes.push_back(fmt::format("SSH Agent 的 {} 个密钥均未被接受", *probe));
    }
  } else {
    notes.push_back("未设置 SSH_AUTH_SOCK");
  }
  for (const auto& f : m.key_files) {
    bool missing = false;
    auto text = ReadKeyFile(f.path, &missing);
    if (!text) {
      if (f.named || !missing) {
        notes.push_back(fmt::format("{}: {}", f.path, text.error().Message()));
      }
      continue;
    }
    auto key = PrivateKey::Parse(*text, "");
    if (!key && !m.kept_passphrase.empty())
      key = PrivateKey::Parse(*text, m.kept_passphrase.View());
    if (!key && m.prompter && text->find("PRIVATE KEY-----") != std::string::npos) {
      // An encrypted key: its passphrase is asked for, but only when the server would take
      // the key (as its public half beside it tells) or when there is no public half.
      if (ServerTakes(ctx, s, f.path + ".pub") == false) {
        core::SecureWipe(*text);
        notes.push_back(fmt::format("{}: 未被接受", f.path));
        continue;
      }
      AuthPrompt ask;
      ask.name = "私钥口令";
      ask.instruction = BoundPromptText(f.path, kMaxAuthInstructionBytes, false);
      ask.prompts.push_back({"私钥口令:", false});
      ask.can_remember = static_cast<bool>(m.keep_passphrase);
      auto given = m.prompter(ask);
      if (!given) {
        core::SecureWipe(*text);
        return core::Fail(given.error());
      }
      if (given->answers.size() == 1) {
        key = PrivateKey::Parse(*text, given->answers[0].View());
        // Kept only once it opened the key: a mistyped passphrase is never remembered.
        if (key && given->remember && m.keep_passphrase) m.keep_passphrase(given->answers[0]);
      }
    }
    core::SecureWipe(*text);
    if (!key) {
      notes.push_back(fmt::format("{}: {}", f.path, key.error().Message()));
      continue;
    }
    auto rc = Drive(ctx, s, SSH_AUTH_AGAIN,
                    [&] { return ssh_userauth_publickey(s, nullptr, key->get()); });
    if (!rc) return rc;
    if (*rc == SSH_AUTH_SUCCESS || *rc == SSH_AUTH_PARTIAL) return rc;
    notes.push_back(fmt::format("{}: 未被接受", f.path));
  }
  return SSH_AUTH_DENIED;
}

// Keyboard-interactive rounds until the server decides. The server's texts are bounded and
// cleaned before the prompter sees them. `password`, when given, answers a first round that
// is a single hidden password prompt, once; every other round goes to the prompter.
core::Result<int> KbdInt(const core::Context& ctx, ssh_session s, const AuthPrompter& prompter,
                         const core::SecretString* password) {
  bool password_used = false;
  for (size_t round = 0; round < kMaxKbdIntRounds; ++round) {
    auto rc =
        Drive(ctx, s, SSH_AUTH_AGAIN, [&] { return ssh_userauth_kbdint(s, nullptr, nullptr); });
    if (!rc || *rc != SSH_AUTH_INFO) return rc;
    const int n = ssh_userauth_kbdint_getnprompts(s);
    if (n < 0) return core::Fail("认证失败 (keyboard-interactive): " + SessionError(s));
    if (static_cast<size_t>(n) > kMaxAuthPrompts) {
      return core::Fail(
          fmt::format("认证失败 (keyboard-interactive): 服务器一次发来 {} 个提示，超过上限 {}", n,
                      kMaxAuthPrompts));
    }
    AuthPrompt prompt;
    const char* name = ssh_userauth_kbdint_getname(s);
    const char* instruction = ssh_userauth_kbdint_getinstruction(s);
    prompt.name = BoundPromptText(name ? name : "", kMaxAuthInstructionBytes, false);
    prompt.instruction =
        BoundPromptText(instruction ? instruction : "", kMaxAuthInstructionBytes, true);
    for (int i = 0; i < n; ++i) {
      char echo = 0;
      const char* text = ssh_userauth_kbdint_getprompt(s, static_cast<unsigned>(i), &echo);
      prompt.prompts.push_back(
          {BoundPromptText(text ? text : "", kMaxAuthPromptBytes, false), echo != 0});
    }
    if (n == 0) continue;  // an empty round (PAM's info messages) is answered with nothing
    std::vector<core::SecretString> answers;
    if (password && !password_used && round == 0 && n == 1 && IsPasswordPrompt(prompt.prompts[0])) {
      password_used = true;
      answers.push_back(password->Clone());
    } else {
      if (!prompter) {
        return core::Fail("认证失败 (keyboard-interactive): 服务器需要输入，但此处无法询问");
      }
      auto given = prompter(prompt);
      if (!given) return core::Fail(given.error());
      answers = std::move(given->answers);
    }
    if (answers.size() != static_cast<size_t>(n)) {
      return core::Fail("认证失败 (keyboard-interactive): 回答数量与提示不符");
    }
    for (int i = 0; i < n; ++i) {
      if (ssh_userauth_kbdint_setanswer(s, static_cast<unsigned>(i), answers[i].c_str()) < 0) {
        return core::Fail("认证失败 (keyboard-interactive): " + SessionError(s));
      }
    }
    // Our copies are wiped when `answers` goes; libssh keeps its own until the round is sent.
  }
  return core::Fail("认证失败 (keyboard-interactive): 轮次过多");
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
  std::vector<std::string> notes;  // what an agent login tried, for its error
  if (opts.auth.kind == AuthMethod::Kind::kNone) return core::Fail(ErrNoAuthMethod());
  // "none" first (after the host key was accepted): the server answers with the methods it
  // accepts, which decides between password and keyboard-interactive.
  auto none = Drive(ctx, raw, SSH_AUTH_AGAIN, [&] { return ssh_userauth_none(raw, nullptr); });
  if (!none) return core::Fail(none.error());
  if (*none == SSH_AUTH_ERROR) return core::Fail("认证失败: " + SessionError(raw));
  const int offered = *none == SSH_AUTH_SUCCESS ? 0 : ssh_userauth_list(raw, nullptr);
  switch (*none == SSH_AUTH_SUCCESS ? AuthMethod::Kind::kNone : opts.auth.kind) {
    case AuthMethod::Kind::kNone:
      auth = SSH_AUTH_SUCCESS;  // the server asked for nothing
      break;
    case AuthMethod::Kind::kPassword:
      method = "password";
      if ((offered & SSH_AUTH_METHOD_PASSWORD) || !(offered & SSH_AUTH_METHOD_INTERACTIVE)) {
        auth = Drive(ctx, raw, SSH_AUTH_AGAIN, [&] {
          return ssh_userauth_password(raw, nullptr, opts.auth.password.c_str());
        });
      } else {
        // Only keyboard-interactive: the saved password answers the password prompt.
        method = "keyboard-interactive";
        auth = KbdInt(ctx, raw, opts.auth.prompter, &opts.auth.password);
      }
      break;
    case AuthMethod::Kind::kPublicKey:
      method = "publickey";
      if (!opts.auth.key) return core::Fail("未配置私钥");
      auth = Drive(ctx, raw, SSH_AUTH_AGAIN,
                   [&] { return ssh_userauth_publickey(raw, nullptr, opts.auth.key.get()); });
      break;
    case AuthMethod::Kind::kAgent:
      method = "agent";
      auth = AuthAgentChain(ctx, raw, opts.auth, notes);
      if (auth && *auth == SSH_AUTH_DENIED && (offered & SSH_AUTH_METHOD_INTERACTIVE) &&
          opts.auth.prompter) {
        method = "keyboard-interactive";
        auth = KbdInt(ctx, raw, opts.auth.prompter, nullptr);
      }
      break;
  }
  // A first method accepted with more required (publickey,keyboard-interactive: the key, then
  // a one-time code): the further rounds are asked of the user.
  for (int step = 0; auth && *auth == SSH_AUTH_PARTIAL && step < 4; ++step) {
    const int more = ssh_userauth_list(raw, nullptr);
    if (!(more & SSH_AUTH_METHOD_INTERACTIVE) || !opts.auth.prompter) {
      return core::Fail(fmt::format("认证失败 ({}): 服务器要求更多认证步骤", method));
    }
    method = "keyboard-interactive";
    auth = KbdInt(ctx, raw, opts.auth.prompter, nullptr);
  }
  if (!auth) return core::Fail(auth.error());
  if (*auth != SSH_AUTH_SUCCESS) {
    if (!notes.empty()) {
      std::string tried;
      for (const auto& n : notes) tried += (tried.empty() ? "" : "; ") + n;
      return core::Fail(fmt::format("认证失败 ({}): {}", method, tried));
    }
    return core::Fail(fmt::format("认证失败 ({}): {}", method, SessionError(raw)));
  }

  auto loop = IoLoop::Start(raw, address_text, opts.keepalive_interval, opts.forward_agent_socket);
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

bool SshConnection::ForwardsAgent() const { return loop_ && !loop_->AgentSocket().empty(); }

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

core::Result<std::shared_ptr<SshChannel>> SshConnection::OpenDirectTcpip(const std::string& host,
                                                                         int port,
                                                                         const core::Context* ctx) {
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
  auto r =
      loop_->Run(OpenStep(st, loop_.get(), ForwardTo(host, port), [st, ours] { st->sock = ours; }));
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
