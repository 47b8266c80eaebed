/*
 * Runs SSH port forwards: each started rule gets a Running record in forwards_ and a task (Run) in
 * group_ that binds a local listener, or asks the server to listen for remote rules, then dials
 * the rule's host through the dialer. It accepts clients until the context ends or the connection
 * drops, then backs off and redials. Local clients are spliced straight to the rule's target;
 * clients of other listening kinds first pass a SOCKS handshake on their own task. Every state
 * change and throttled traffic changes are emitted as forward-status events. Stop cancels a
 * record's context and returns only once its task has finished and its last owner has released it.
 */
#include "forward/manager.h"

#include <fmt/format.h>

#include <algorithm>

#include "bridge/events.h"
#include "core/error_codes.h"
#include "core/logger.h"
#include "forward/rule.h"
#include "forward/socks.h"
#include "platform/net.h"

namespace forward {

using Clock = std::chrono::steady_clock;
using ConnPtr = std::shared_ptr<ssh::SshConnection>;

// Serializes a status with camelCase keys; since is formatted through core::Rfc3339Nano.
void to_json(nlohmann::json& j, const ForwardStatus& v) {
  j = nlohmann::json{{"id", v.id},
                     {"hostId", v.host_id},
                     {"kind", v.kind},
                     {"state", v.state},
                     {"error", v.error},
                     {"address", v.address},
                     {"connections", v.connections},
                     {"bytesIn", v.bytes_in},
                     {"bytesOut", v.bytes_out},
                     {"since", core::Rfc3339Nano(v.since)}};
}

// Set when a forward's last owner let go and its descriptors are closed.
struct Gone {
  std::mutex mu;  // guards gone
  std::condition_variable cv;
  bool gone = false;
  // The flag is set under the lock and the notify comes after it is released; Wait checks the same
  // flag under the same mutex, so a Set before Wait is never missed.
  void Set() {
    {
      std::lock_guard lk(mu);
      gone = true;
    }
    cv.notify_all();
  }
  void Wait() {
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return gone; });
  }
};

// Shared by the map, the task, handshake tasks and Spawn lambdas; splice and context callbacks
// hold it only weakly, so they never delay its destruction.
struct Manager::Running {
  // Declared first, so destroyed last: "gone" is told only once every other member (the
  // wake descriptors among them) has been destroyed. Told from the destructor's body, it came
  // before the members' own destructors, and a Stop that returned on it could still find the
  // descriptors open.
  struct GoneOnDestroy {
    // Held through a shared_ptr so Stop can keep the Gone after dropping its own Running reference
    // and still wait on it.
    std::shared_ptr<Gone> gone = std::make_shared<Gone>();
    ~GoneOnDestroy() { gone->Set(); }
  } gone_on_destroy;
  store::ForwardRule rule;
  bool automatic = false;  // started by StartAutoRules: an unreachable host is waited for
  core::Context ctx = core::Context::Background();  // replaced before the task starts
  std::shared_ptr<ssh::TunnelStats> stats = std::make_shared<ssh::TunnelStats>();
  platform::WakeFd poke;   // the forward's task: look at the flags again (drained by it)
  platform::WakeFd ended;  // the forward ends (never drained; handshakes wait on it)
  std::atomic<bool> close_listener{false};
  // SOCKS handshakes in flight; AcceptClients adds them to open streams when checking
  // max_connections, so clients still negotiating count against the cap.
  std::atomic<int64_t> handshakes{0};
  // The task's own; it sets and closes it under mu, so Shutdown may stop it from outside.
  int listen_fd = -1;
  std::string address;

  std::mutex mu;  // guards everything below
  std::condition_variable cv;
  std::string state = kStateStarting;
  std::string error;
  core::SysTime since = core::Now();
  bool finished = false;
  // -1 can never equal a snapshot's count, which is clamped to at least 0, so the first throttled
  // Report always sends.
  int64_t last_connections = -1;
  uint64_t last_in = 0, last_out = 0;
  std::string last_error;
  Clock::time_point last_report{};
  std::optional<std::string> channel_error;  // the last stream open that failed
  bool prohibited = false;                   // the server refuses forwarding altogether
};

namespace {

// An error after which dialling again cannot help: the user must act first.
bool Permanent(const core::Error& e) {
  // Matches the host_key_mismatch code or any of three fixed message fragments; Run then fails at
  // once instead of backing off, even for automatic rules.
  const std::string& m = e.Message();
  return e.Code() == "host_key_mismatch" || m.find("认证失败") != std::string::npos ||
         m.find("未配置") != std::string::npos || m.find("主机不存在") != std::string::npos;
}

// libssh words a refused channel open as "... error (<reason code>) <server's text>"; code
// 1 is the server's "administratively prohibited" (forwarding switched off there).
bool Prohibited(const core::Error& e) {
  const std::string& m = e.Message();
  return m.find("error (1)") != std::string::npos ||
         m.find("administratively prohibited") != std::string::npos;
}

std::string HostPort(const std::string& host, int64_t port) {
  if (host.find(':') != std::string::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

}  // namespace

Manager::Manager(const core::Context& parent, bridge::Emitter* emitter,
                 std::shared_ptr<HostDialer> dialer, Options opts)
    : emitter_(emitter), dialer_(std::move(dialer)), opts_(std::move(opts)), group_(parent) {}

Manager::~Manager() { Shutdown(); }

// Counters are atomics read without r.mu, and only state, error and since are read under it, so
// the fields need not come from one instant. A negative open count is reported as 0.
ForwardStatus Manager::Snapshot(Running& r) {
  ForwardStatus s;
  s.id = r.rule.id;
  s.host_id = r.rule.host_id;
  s.kind = r.rule.kind;
  s.address = r.address;
  s.connections = std::max<int64_t>(0, r.stats->open.load());
  s.bytes_in = r.stats->to_local.load();
  s.bytes_out = r.stats->to_remote.load();
  std::lock_guard lk(r.mu);
  s.state = r.state;
  s.error = r.error;
  s.since = r.since;
  return s;
}

// With force it always emits. Without it, example with tick 1s: a report 400ms ago means return;
// 1.2s ago with connections, bytes and error unchanged also means return. Emit runs after r.mu is
// released.
void Manager::Report(Running& r, bool force) {
  ForwardStatus s = Snapshot(r);
  const auto now = Clock::now();
  {
    std::lock_guard lk(r.mu);
    if (!force) {
      // Traffic and stream errors: only what changed, at most once a tick.
      if (now - r.last_report < opts_.tick) return;
      if (s.connections == r.last_connections && s.bytes_in == r.last_in &&
          s.bytes_out == r.last_out && s.error == r.last_error) {
        return;
      }
    }
    r.last_connections = s.connections;
    r.last_in = s.bytes_in;
    r.last_out = s.bytes_out;
    r.last_error = s.error;
    r.last_report = now;
  }
  if (emitter_) emitter_->Emit(bridge::events::kForwardStatus, s);
}

// Each transition restamps since and is sent with force, so no state change is throttled away.
void Manager::SetState(Running& r, const char* state, std::string error) {
  {
    std::lock_guard lk(r.mu);
    r.state = state;
    r.error = std::move(error);
    r.since = core::Now();
  }
  Report(r, true);
}

core::Status Manager::Start(const std::string& id) {
  auto rule = store::GetForward(id);
  if (!rule) return core::Fail(rule.error());
  return StartRule(std::move(*rule), false);
}

// A record already in the map but finished, left there by a failure, is replaced by a new one; one
// still running makes this an Ok no-op.
core::Status Manager::StartRule(store::ForwardRule rule, bool automatic) {
  if (auto st = CheckRule(rule); !st) return st;
  if (opts_.locked && opts_.locked()) {
    return core::Fail(
        core::Error("已锁定: 解锁后才能启动转发").WithCode(core::error_codes::kVaultLocked));
  }
  std::shared_ptr<Running> r;
  {
    std::lock_guard lk(mu_);
    if (shut_) return core::Fail("程序正在退出");
    auto it = forwards_.find(rule.id);
    if (it != forwards_.end()) {
      std::lock_guard rl(it->second->mu);
      if (!it->second->finished) return core::Ok();  // already running
    }
    r = std::make_shared<Running>();
    r->rule = std::move(rule);
    r->automatic = automatic;
    r->address = HostPort(r->rule.bind_address, r->rule.bind_port);
    // A child of the group's context, so Shutdown's CancelAndJoin cancels it as well as Stop.
    r->ctx = core::Context::WithCancel(group_.Ctx());
    forwards_[r->rule.id] = r;
  }
  group_.Reap();
  // When the context ends, ended releases handshake waits and sends, and poke wakes the task's
  // wait. A weak pointer keeps this callback from holding the record alive.
  r->ctx.OnDone([w = std::weak_ptr<Running>(r)] {
    if (auto rr = w.lock()) {
      rr->ended.Signal();
      rr->poke.Signal();
    }
  });
  SetState(*r, kStateStarting, "");
  // The lambda holds a strong reference, making the task one of the owners Stop's Gone wait
  // depends on.
  auto spawned = group_.Spawn([this, r](const core::Context& ctx) { Run(r, ctx); }, r->ctx);
  // A failed spawn leaves no record behind and is reported as stopped.
  if (!spawned) {
    SetState(*r, kStateStopped, "");
    std::lock_guard lk(mu_);
    forwards_.erase(r->rule.id);
    return core::Fail("程序正在退出");
  }
  return core::Ok();
}

// An unknown id is Ok. The record is taken out of the map first, so a Start racing this call
// builds a fresh record instead of finding this ending one.
core::Status Manager::Stop(const std::string& id) {
  std::shared_ptr<Running> r;
  {
    std::lock_guard lk(mu_);
    auto it = forwards_.find(id);
    if (it == forwards_.end()) return core::Ok();
    r = it->second;
    forwards_.erase(it);
  }
  r->ctx.Cancel();
  {
    std::unique_lock lk(r->mu);
    // Run sets finished as its very last step, after closing its listener.
    r->cv.wait(lk, [&] { return r->finished; });
  }
  SetState(*r, kStateStopped, "");
  // Its task and handshakes let go of it promptly once it ended (they hold no wait past
  // that); when the last one has, its descriptors are closed.
  auto gone = r->gone_on_destroy.gone;
  // This reference must go before waiting, or Gone could never be set while this call still owns
  // the record.
  r.reset();
  gone->Wait();
  group_.Reap();
  return core::Ok();
}

// Records that ended in failure stay in the map and are listed too; snapshots are taken after mu_
// is released.
std::vector<ForwardStatus> Manager::ListActive() {
  std::vector<std::shared_ptr<Running>> all;
  {
    std::lock_guard lk(mu_);
    for (auto& [id, r] : forwards_) all.push_back(r);
  }
  std::vector<ForwardStatus> out;
  for (auto& r : all) out.push_back(Snapshot(*r));
  return out;
}

std::optional<ForwardStatus> Manager::StatusOf(const std::string& id) {
  std::shared_ptr<Running> r;
  {
    std::lock_guard lk(mu_);
    auto it = forwards_.find(id);
    if (it == forwards_.end()) return std::nullopt;
    r = it->second;
  }
  return Snapshot(*r);
}

// Rules are started with automatic set, so an unreachable host is retried; one rule failing to
// start is logged and the rest still start.
void Manager::StartAutoRules() {
  auto rules = store::ListAllForwards();
  if (!rules) {
    core::NewLogger().Warn("forward autostart: rules unreadable",
                           {{"err", rules.error().Message()}});
    return;
  }
  for (auto& rule : *rules) {
    if (!rule.auto_start) continue;
    std::string id = rule.id;
    if (auto st = StartRule(std::move(rule), true); !st) {
      core::NewLogger().Warn("forward autostart failed",
                             {{"id", id}, {"err", st.error().Message()}});
    }
  }
}

// Ids are collected under mu_ and stopped after releasing it, because Stop takes mu_ itself and
// blocks until each forward ends.
void Manager::StopHost(const std::string& host_id) {
  std::vector<std::string> ids;
  {
    std::lock_guard lk(mu_);
    for (auto& [id, r] : forwards_) {
      if (r->rule.host_id == host_id) ids.push_back(id);
    }
  }
  for (auto& id : ids) (void)Stop(id);
}

// shut_ makes every later StartRule fail, so nothing new joins the group before CancelAndJoin.
void Manager::Shutdown() {
  std::vector<std::shared_ptr<Running>> all;
  {
    std::lock_guard lk(mu_);
    shut_ = true;
    for (auto& [id, r] : forwards_) all.push_back(r);
  }
  // Listeners first: no new client gets in while the streams close. Stopped here at once
  // (a forward may be busy dialling); each task closes its own descriptor.
  for (auto& r : all) {
    r->close_listener = true;
    {
      std::lock_guard lk(r->mu);
      // Holding r->mu keeps Run from closing the descriptor, and its number from being reused,
      // between the check and the call.
      if (r->listen_fd >= 0) platform::StopListening(r->listen_fd);
    }
    r->poke.Signal();
  }
  group_.CancelAndJoin();
}

// Accepts pending clients until accept returns a negative descriptor or an error. With a null
// conn, as during back-off, every client is closed at once. Cap example: max 8, 6 open streams and
// 2 handshakes give busy 8, so the client is refused.
void Manager::AcceptClients(const std::shared_ptr<Running>& r, const ConnPtr& conn) {
  while (r->listen_fd >= 0 && !r->close_listener) {
    auto fd = platform::AcceptTcp(r->listen_fd);
    if (!fd) {
      core::NewLogger().Warn("forward accept failed",
                             {{"id", r->rule.id}, {"err", fd.error().Message()}});
      return;
    }
    if (*fd < 0) return;
    const auto busy =
        static_cast<size_t>(std::max<int64_t>(0, r->stats->open.load()) + r->handshakes.load());
    if (!conn || conn->IsClosed() || busy >= opts_.max_connections) {
      platform::CloseFd(*fd);  // refused at once: reconnecting, or over the cap
      continue;
    }
    if (r->rule.kind == store::kForwardLocal) {
      ssh::SshConnection::Splice s;
      s.sock = *fd;
      s.host = r->rule.target_host;
      s.port = static_cast<int>(r->rule.target_port);
      s.stats = r->stats;
      // On a failed open it records the message and whether the server prohibits forwarding, then
      // pokes the task, which acts on both in its loop.
      s.opened = [w = std::weak_ptr<Running>(r)](const std::optional<core::Error>& err) {
        auto rr = w.lock();
        if (!rr || !err) return;
        {
          std::lock_guard lk(rr->mu);
          rr->channel_error = err->Message();
          if (Prohibited(*err)) rr->prohibited = true;
        }
        rr->poke.Signal();
      };
      conn->SpliceDirectTcpip(std::move(s));
    } else {
      // Counted before spawning so the next accept already sees it; Handshake's guard decrements
      // it, and a failed spawn undoes it here and closes the client.
      r->handshakes.fetch_add(1);
      int client = *fd;
      auto spawned = group_.Spawn(
          [this, r, conn, client](const core::Context& ctx) { Handshake(r, conn, client, ctx); },
          core::Context::WithCancel(r->ctx));
      if (!spawned) {
        r->handshakes.fetch_sub(1);
        platform::CloseFd(client);
      }
    }
  }
}

// Reads until socks::Parse has a complete request, within handshake_timeout overall and ending
// early once ended fires. The method reply is sent once. On success the descriptor passes to the
// splice with its success and failure replies; every other exit closes it here.
void Manager::Handshake(const std::shared_ptr<Running>& r, const ConnPtr& conn, int fd,
                        const core::Context& ctx) {
  struct Done {
    Running& r;
    ~Done() { r.handshakes.fetch_sub(1); }
  } done{*r};
  std::string got;
  bool method_sent = false;
  const auto until = Clock::now() + opts_.handshake_timeout;
  char buf[512];
  while (!ctx.Done()) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
    if (left.count() <= 0 ||
        platform::WaitReadable(fd, r->ended.Fd(), left) != platform::WaitResult::kReady) {
      break;  // silent client, or the forward ends
    }
    long n = platform::RecvSome(fd, buf, sizeof buf);
    // -1 returns to waiting; 0 or any other negative ends the handshake.
    if (n == -1) continue;
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
    auto p = socks::Parse(got);
    if (!p.method_reply.empty() && !method_sent) {
      if (!platform::SendAll(fd, p.method_reply, r->ended.Fd(), opts_.handshake_timeout)) break;
      method_sent = true;
    }
    if (p.kind == socks::Parsed::Kind::kNeedMore) continue;
    if (p.kind == socks::Parsed::Kind::kRefuse) {
      // The refusal is sent with a one-second limit and its result ignored, since the client is
      // closed either way.
      if (!p.reply.empty()) platform::SendAll(fd, p.reply, r->ended.Fd(), std::chrono::seconds(1));
      core::NewLogger().Debug("socks request refused", {{"id", r->rule.id}, {"why", p.error}});
      break;
    }
    ssh::SshConnection::Splice s;
    s.sock = fd;
    s.host = p.request.host;
    s.port = p.request.port;
    s.greeting = socks::SuccessReply(p.request.version);
    s.refusal = socks::FailureReply(p.request.version);
    // Bytes the client sent after its request are passed on instead of dropped.
    s.pending = got.substr(p.consumed);
    s.stats = r->stats;
    s.opened = [w = std::weak_ptr<Running>(r)](const std::optional<core::Error>& err) {
      auto rr = w.lock();
      if (!rr || !err) return;
      {
        std::lock_guard lk(rr->mu);
        rr->channel_error = err->Message();
        if (Prohibited(*err)) rr->prohibited = true;
      }
      rr->poke.Signal();
    };
    conn->SpliceDirectTcpip(std::move(s));
    return;
  }
  platform::CloseFd(fd);
}

// Outer loop: dial, bring the forward up, serve until the connection or context ends, then back
// off and redial. A failure state ends the loop and leaves the record in the map marked finished.
void Manager::Run(const std::shared_ptr<Running>& r, const core::Context& ctx) {
  auto& log = core::NewLogger();
  const auto& rule = r->rule;
  const bool remote = rule.kind == store::kForwardRemote;
  bool failed = false;
  // The swap under r->mu lets Shutdown see -1 once closed, and makes a second call find -1.
  auto close_listener = [&] {
    int fd = -1;
    {
      std::lock_guard lk(r->mu);
      std::swap(fd, r->listen_fd);
    }
    platform::CloseFd(fd);
  };
  auto fail = [&](std::string why) {
    log.Warn("forward failed", {{"id", rule.id}, {"err", why}});
    close_listener();
    SetState(*r, kStateFailed, std::move(why));
    failed = true;
  };
  // Waits out a back-off: the listener stays bound and clients are refused at once.
  auto wait_refusing = [&](std::chrono::milliseconds d) {
    const auto until = Clock::now() + d;
    while (!ctx.Done() && !r->close_listener) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
      if (left.count() <= 0) return;
      if (platform::WaitReadable(r->listen_fd, r->poke.Fd(), left) ==
          platform::WaitResult::kWoken) {
        r->poke.Drain();
      }
      AcceptClients(r, nullptr);
    }
  };

  // A local listener is bound once, before dialling, and kept across reconnects; a bind failure
  // marks the forward failed so the loop never runs.
  if (!remote) {
    auto fd = platform::ListenTcp(rule.bind_address, static_cast<int>(rule.bind_port));
    if (!fd) {
      fail(fd.error().Message());
    } else {
      std::lock_guard lk(r->mu);
      r->listen_fd = *fd;
    }
  }
  auto backoff = opts_.backoff_min;
  bool ever_active = false;
  std::string last_error;
  while (!failed && !ctx.Done() && !r->close_listener) {
    auto dialled = dialer_->Dial(ctx, rule.host_id);
    if (!dialled) {
      if (ctx.Done()) break;
      // A manual start that was never active fails on its first dial error; an automatic or
      // once-active forward waits unless the error is permanent.
      const bool wait = (ever_active || r->automatic) && !Permanent(dialled.error());
      if (!wait) {
        fail(dialled.error().Message());
        break;
      }
      SetState(*r, kStateReconnecting, dialled.error().Message());
      wait_refusing(backoff);
      // With backoff_min 500ms and backoff_max 4s, successive waits run 0.5, 1, 2, 4, 4 seconds.
      backoff = std::min(backoff * 2, opts_.backoff_max);
      continue;
    }
    ConnPtr conn = *dialled;
    int bound_remote = 0;
    if (remote) {
      const std::string target_host = rule.target_host;
      const int target_port = static_cast<int>(rule.target_port);
      // The target is resolved once per connection, off the loop; the loop only connects.
      auto addrs = platform::ResolveTcp(target_host, target_port);
      if (!addrs) {
        conn->Close();
        fail(addrs.error().Message());
        break;
      }
      // Only the first resolved address is connected to.
      auto target = addrs->front();
      const std::string bind = rule.bind_address == "localhost" ? "localhost" : rule.bind_address;
      // On success the bound port is kept in bound_remote for CancelRemote at shutdown.
      auto b = conn->ListenRemote(
          bind, static_cast<int>(rule.bind_port),
          [target] { return platform::ConnectStart(target); }, r->stats, &ctx);
      if (!b) {
        conn->Close();
        if (ctx.Done()) break;
        fail(
            fmt::format("{} (服务器上 {}:{}; 服务器可能禁止了 TCP 转发 (AllowTcpForwarding), "
                        "或端口已被占用)",
                        b.error().Message(), bind, rule.bind_port));
        break;
      }
      bound_remote = *b;
    }
    ever_active = true;
    SetState(*r, kStateActive, "");
    const auto up_since = Clock::now();
    // Pokes the task when the connection ends so the wait below wakes at once; removed after the
    // loop so no callback outlives this iteration.
    const uint64_t cb = conn->Done().OnDone([w = std::weak_ptr<Running>(r)] {
      if (auto rr = w.lock()) rr->poke.Signal();
    });
    // Wakes at least once per tick so Report can send traffic changes.
    while (!ctx.Done() && !conn->IsClosed()) {
      // A Shutdown request is honoured here: the listener closes but the connection's streams go
      // on until the context ends.
      if (r->close_listener && r->listen_fd >= 0) close_listener();
      auto w = platform::WaitReadable(r->listen_fd, r->poke.Fd(), opts_.tick);
      if (w == platform::WaitResult::kWoken) r->poke.Drain();
      if (w == platform::WaitResult::kReady) AcceptClients(r, conn);
      bool prohibited = false;
      std::optional<std::string> channel_error;
      {
        std::lock_guard lk(r->mu);
        prohibited = r->prohibited;
        channel_error.swap(r->channel_error);
      }
      if (prohibited) {
        fail(
            fmt::format("服务器拒绝了转发通道 (administratively prohibited: 服务器禁止了 TCP "
                        "转发, 如 AllowTcpForwarding no): {}",
                        channel_error.value_or("")));
        break;
      }
      if (channel_error) {
        // One stream's target refused: the forward goes on, the error is shown.
        std::lock_guard lk(r->mu);
        r->error = *channel_error;
      }
      Report(*r, false);
    }
    conn->Done().RemoveCallback(cb);
    // On failure or cancel the listener closes first, a bound remote listen is cancelled while the
    // connection is still open, then the connection closes and the loop ends.
    if (failed || ctx.Done()) {
      close_listener();  // listener first, then the streams with the connection
      if (bound_remote > 0 && !conn->IsClosed()) {
        (void)conn->CancelRemote(rule.bind_address, bound_remote);
      }
      conn->Close();
      break;
    }
    auto why = conn->EndError();
    conn->Close();
    // A connection that stayed up at least backoff_reset restarts the back-off at its minimum, so
    // a later drop is retried quickly.
    if (Clock::now() - up_since >= opts_.backoff_reset) backoff = opts_.backoff_min;
    SetState(*r, kStateReconnecting, why ? why->Message() : std::string("SSH 连接已断开"));
    wait_refusing(backoff);
    backoff = std::min(backoff * 2, opts_.backoff_max);
  }
  // The listener is closed before finished is set, so Stop never returns with it still bound.
  close_listener();
  {
    std::lock_guard lk(r->mu);
    r->finished = true;
  }
  r->cv.notify_all();
}

}  // namespace forward
