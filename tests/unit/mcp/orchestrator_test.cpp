// The orchestrator over a real session manager and a real local shell. The command runner is
// a held command of the test's own: it runs until the test releases it or its context ends,
// which is what the lock, consent and cancellation rules are about.
#include "mcp/orchestrator.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>

#include "ai/risk.h"
#include "bridge/events.h"

namespace mcp {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// One emitted event, kept in the order it arrived.
struct Event {
  std::string name;
  json data;
};

// Records the emitter's events from any thread, so tests can wait for consent requests and
// activity records made by the orchestrator's worker threads.
class Events {
 public:
  explicit Events(bridge::Emitter& em) : em_(em) {
    id_ = em_.Listen([this](const std::string& name, const json& data) {
      // Terminal output events are dropped: the live shell sends many of them and no test checks
      // them.
      if (name.rfind("terminal:output:", 0) == 0) return;
      std::lock_guard lk(mu_);
      list_.push_back({name, data});
      cv_.notify_all();
    });
  }
  ~Events() { em_.Unlisten(id_); }
  // The first event of that name (and matching pred) seen so far or within 15 s.
  std::optional<json> Wait(const std::string& name,
                           std::function<bool(const json&)> pred = nullptr) {
    std::unique_lock lk(mu_);
    std::optional<json> found;
    // The predicate scans the whole list on each wakeup, so an event emitted before Wait was
    // called is found at once; after 15 s found stays empty.
    cv_.wait_for(lk, 15s, [&] {
      for (auto& e : list_) {
        if (e.name == name && (!pred || pred(e.data))) {
          found = e.data;
          return true;
        }
      }
      return false;
    });
    return found;
  }
  // The n-th (from 0) event of that name, seen so far or within 15 s.
  std::optional<json> WaitNth(const std::string& name, size_t n) {
    std::unique_lock lk(mu_);
    std::optional<json> found;
    cv_.wait_for(lk, 15s, [&] {
      size_t seen = 0;
      for (auto& e : list_) {
        // seen counts only events with the name, because the name test comes first and
        // short-circuits the increment.
        if (e.name == name && seen++ == n) {
          found = e.data;
          return true;
        }
      }
      return false;
    });
    return found;
  }
  // A snapshot without waiting; it sees only events already emitted.
  std::vector<json> All(const std::string& name) {
    std::lock_guard lk(mu_);
    std::vector<json> out;
    for (auto& e : list_) {
      if (e.name == name) out.push_back(e.data);
    }
    return out;
  }

 private:
  bridge::Emitter& em_;
  uint64_t id_ = 0;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Event> list_;
};

// Wraps the ai classifier for the orchestrator; the level is cast between the two enums by number,
// so they must list levels in the same order.
class Rating final : public RiskClassifier {
 public:
  Risk Classify(const std::string& command) override {
    auto r = ai::ClassifyCommand(command);
    return Risk{static_cast<mcp::RiskLevel>(r.level), std::string(ai::RiskLevelName(r.level)), r.reason, r.normalized};
  }
  std::string Refusal(const std::string& command) override {
    // An empty string means no refusal; only commands with control characters get the refusal
    // text.
    return ai::HasControlChars(command) ? std::string(ai::kControlCharsRefusal) : std::string();
  }
};

// Runs until released (then answers with the given output) or until its context ends.
class HeldCommand final : public PtyExecutor {
 public:
  // The command is recorded and waiters are woken first, and the channel is then looked up under
  // the lock, so Receive blocks without holding mu_.
  PtyOutcome ExecuteInPty(const core::Context& ctx, const std::string&, const std::string&,
                          const std::string& command) override {
    {
      std::lock_guard lk(mu_);
      started_.push_back(command);
    }
    cv_.notify_all();
    core::Channel<std::string>* release;
    {
      std::lock_guard lk(mu_);
      release = &Slot(command);
    }
    auto out = release->Receive(&ctx);
    // When ctx ends before a release, the outcome carries "partial" as output and the context's
    // error.
    if (!out) return PtyOutcome{"partial", false, ctx.Err()};
    // The release text "fail" makes the run end with a write error, which the lock test's kFailed
    // case uses.
    if (*out == "fail") return PtyOutcome{"", false, core::Error("写入 PTY 失败: boom")};
    return PtyOutcome{*out, false, std::nullopt};
  }
  // Returns false if the command has not started within 15 s.
  bool WaitStarted(const std::string& command) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, 15s, [&] {
      return std::find(started_.begin(), started_.end(), command) != started_.end();
    });
  }
  // Slot makes the channel on first use by either side, so Release and ExecuteInPty meet on one
  // channel per command text whichever comes first.
  void Release(const std::string& command, std::string output) {
    core::Channel<std::string>* ch;
    {
      std::lock_guard lk(mu_);
      ch = &Slot(command);
    }
    ch->Send(std::move(output));
  }

 private:
  // With mu_ held.
  core::Channel<std::string>& Slot(const std::string& command) {
    auto it = release_.find(command);
    if (it == release_.end()) {
      // Two runs with the same text share a channel, which is why concurrent tests give their
      // commands different texts.
      it = release_.emplace(command, std::make_unique<core::Channel<std::string>>(1)).first;
    }
    return *it->second;
  }
  std::mutex mu_;  // guards started_ and release_
  std::condition_variable cv_;
  std::vector<std::string> started_;
  std::map<std::string, std::unique_ptr<core::Channel<std::string>>> release_;
};

// A real Manager with one local session, wired to an Orchestrator whose classifier, executor,
// policy and lock state come from the rig; tests set policy and locked directly, and the port
// lambdas read them on every call.
struct Rig {
  bridge::Emitter emitter;
  Events events{emitter};
  connection::Manager mgr{&emitter, nullptr, nullptr, nullptr};
  Rating rating;
  HeldCommand held;
  std::string policy = kPolicyConfirm;
  std::atomic<bool> locked{false};
  std::unique_ptr<Orchestrator> orch;
  std::string sid;

  // The 120 s default means a consent wait ends only by the test's own action; the time-out test
  // passes 50 ms.
  explicit Rig(std::chrono::milliseconds confirm_timeout = 120s) {
    OrchestratorPorts ports;
    ports.classifier = &rating;
    ports.executor = &held;
    ports.risk_policy = [this] { return policy; };
    ports.confirm_timeout = confirm_timeout;
    ports.locked = [this] { return locked.load(); };
    orch = std::make_unique<Orchestrator>(mgr, &emitter, ports);
    // Session endings reach the orchestrator only through this subscriber; the session-ended
    // denial case depends on it.
    mgr.AddEndingSubscriber(
        [this](const std::string& id, connection::SessionEnding) { orch->OnSessionEnded(id); });
    // The agent's own session, so access checks on it pass.
    sid = *mgr.ConnectLocal();
    orch->NoteOpenedByAgent(sid);  // as open_terminal does
  }
  // Runs on another thread, because SendKeys and RunCommand block on consent or on the held
  // command while the test answers from this thread.
  std::future<core::Status> Keys(const std::string& keys, std::string session = {}) {
    if (session.empty()) session = sid;
    return std::async(std::launch::async, [this, keys, session] {
      return orch->SendKeys(core::Context::Background(), session, keys);
    });
  }
  // The n-th consent request (from 0).
  json Confirm(size_t n) {
    // With no n-th request within 15 s the result is null, which callers check with is_null.
    auto e = events.WaitNth(bridge::events::kMcpConfirm, n);
    return e ? *e : json();
  }
  // Sessions end while the orchestrator their endings reach still exists.
  ~Rig() { mgr.CloseAll(); }
  std::future<Orchestrator::RunOutcome> Run(const std::string& cmd,
                                            core::Context ctx = core::Context::Background()) {
    return std::async(std::launch::async,
                      [this, cmd, ctx] { return orch->RunCommand(ctx, sid, cmd, 30s); });
  }
  // Returns an empty id if no request for the command appears within 15 s.
  std::string ConfirmId(const std::string& cmd) {
    auto e = events.Wait(bridge::events::kMcpConfirm,
                         [&](const json& d) { return d["command"] == cmd; });
    return e ? (*e)["id"].get<std::string>() : std::string();
  }
  // The last "mcp:activity" of the command.
  json LastActivity(const std::string& cmd) {
    json last;
    for (auto& a : events.All(bridge::events::kMcpActivity)) {
      if (a["command"] == cmd) last = a;
    }
    return last;
  }
};

// Per policy: confirm asks for high and above, confirm_critical only for critical, and auto never
// asks, while the reported risk level is the same either way.
TEST(Orchestrator, PolicyDecidesWhichCommandsWaitForConsent) {
  struct Case {
    const char* policy;
    const char* command;
    bool asks;
    const char* risk;
  };
  const Case cases[] = {
      {"confirm", "ls", false, "safe"},
      {"confirm", "rm -rf /tmp/x", true, "high"},
      {"confirm_critical", "rm -rf /tmp/x", false, "high"},
      {"confirm_critical", "rm -rf /", true, "critical"},
      {"auto", "rm -rf /", false, "critical"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.policy) + " / " + c.command);
    // A fresh Rig for each case keeps earlier cases' events out of the counts.
    Rig rig;
    rig.policy = c.policy;
    auto run = rig.Run(c.command);
    if (c.asks) {
      std::string id = rig.ConfirmId(c.command);
      ASSERT_FALSE(id.empty());
      auto ev = rig.events.All(bridge::events::kMcpConfirm).back();
      EXPECT_EQ(ev["risk"], c.risk);
      if (std::string(c.command) == "rm -rf /tmp/x") {
        EXPECT_EQ(ev["reason"], "递归删除文件");
      }
      rig.orch->RespondConfirm(id, true);
    }
    ASSERT_TRUE(rig.held.WaitStarted(c.command));
    rig.held.Release(c.command, "done\n");
    auto out = run.get();
    EXPECT_FALSE(out.error);
    EXPECT_EQ(out.result.risk_level, c.risk);
    auto acts = rig.events.All(bridge::events::kMcpActivity);
    // Exactly two activity records per run: running when it starts and ok with the output at the
    // end.
    ASSERT_EQ(acts.size(), 2u);
    EXPECT_EQ(acts[0]["status"], "running");
    EXPECT_EQ(acts[1]["status"], "ok");
    EXPECT_EQ(acts[1]["output"], "done\n");
  }
}

// Refusing, timing out, the agent cancelling and the session ending all give the same denial to
// the agent and in the log.
TEST(Orchestrator, EveryWayConsentIsNotGivenDeniesTheCommand) {
  enum class How { kRefused, kTimedOut, kAgentGaveUp, kSessionEnded };
  for (How how : {How::kRefused, How::kTimedOut, How::kAgentGaveUp, How::kSessionEnded}) {
    SCOPED_TRACE(int(how));
    // Only the time-out case shortens the wait; the other cases must end it by their own action
    // within 120 s.
    Rig rig(how == How::kTimedOut ? 50ms : 120s);
    auto call = core::Context::WithCancel(core::Context::Background());
    auto run = rig.Run("rm -rf /tmp/x", call);
    std::string id = rig.ConfirmId("rm -rf /tmp/x");
    ASSERT_FALSE(id.empty());
    if (how == How::kRefused) rig.orch->RespondConfirm(id, false);
    if (how == How::kAgentGaveUp) call.Cancel();
    if (how == How::kSessionEnded) {
      ASSERT_TRUE(rig.mgr.Disconnect(rig.sid));
    }
    auto out = run.get();
    ASSERT_TRUE(out.error);
    EXPECT_EQ(out.error->Message(), "用户拒绝执行高危命令");
    EXPECT_EQ(out.result.risk_level, "high");
    json last = rig.LastActivity("rm -rf /tmp/x");
    EXPECT_EQ(last["status"], "denied");
    EXPECT_EQ(last["output"], "用户拒绝执行该命令");
    // Whatever happened, the dialog is told to close, and only a time-out says so.
    auto resolved = rig.events.Wait(bridge::events::kMcpConfirmResolved,
                                    [&](const json& d) { return d["id"] == id; });
    ASSERT_TRUE(resolved);
    EXPECT_EQ((*resolved)["approved"], false);
    EXPECT_EQ(resolved->contains("timeout"), how == How::kTimedOut);
    EXPECT_EQ(rig.orch->PendingConfirms(), 0u);
    // A denied command never started, so the session is not left locked.
    EXPECT_FALSE(rig.mgr.IsSessionLocked(rig.sid));
  }
}

// The first answer resolves the consent; a later answer for the same id is ignored.
TEST(Orchestrator, AConsentIsAnsweredOnce) {
  Rig rig;
  auto run = rig.Run("rm -rf /tmp/x");
  std::string id = rig.ConfirmId("rm -rf /tmp/x");
  rig.orch->RespondConfirm(id, false);
  rig.orch->RespondConfirm(id, true);  // too late: the first answer stands
  auto out = run.get();
  ASSERT_TRUE(out.error);
  EXPECT_EQ(out.error->Message(), "用户拒绝执行高危命令");
  // An answer for an identifier nobody waits for still closes dialogs, and changes nothing.
  rig.orch->RespondConfirm("unknown-id", true);
  auto r = rig.events.Wait(bridge::events::kMcpConfirmResolved,
                           [](const json& d) { return d["id"] == "unknown-id"; });
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)["approved"], true);
  EXPECT_FALSE(r->contains("timeout"));
}

// The session is locked from the run's start until it ends, whether by output, an executor error,
// the agent's cancel or ForceUnlock; only settled output ends without an error.
TEST(Orchestrator, TheTerminalIsLockedExactlyWhileCommandsRun) {
  enum class End { kOutputSettled, kFailed, kAgentLeft, kForceUnlock };
  for (End end : {End::kOutputSettled, End::kFailed, End::kAgentLeft, End::kForceUnlock}) {
    SCOPED_TRACE(int(end));
    Rig rig;
    auto call = core::Context::WithCancel(core::Context::Background());
    auto run = rig.Run("ls", call);
    ASSERT_TRUE(rig.held.WaitStarted("ls"));
    EXPECT_TRUE(rig.mgr.IsSessionLocked(rig.sid));
    if (end == End::kOutputSettled) rig.held.Release("ls", "a b\n");
    if (end == End::kFailed) rig.held.Release("ls", "fail");
    if (end == End::kAgentLeft) call.Cancel();
    if (end == End::kForceUnlock) rig.orch->ForceUnlock(rig.sid);
    auto out = run.get();
    EXPECT_EQ(bool(out.error), end != End::kOutputSettled);
    EXPECT_EQ(rig.LastActivity("ls")["status"], end == End::kOutputSettled ? "ok" : "error");
    EXPECT_FALSE(rig.mgr.IsSessionLocked(rig.sid));
  }
}

// The lock stays while any run in the session is active, not just the one that locked first.
TEST(Orchestrator, TwoCommandsInOneSessionKeepTheLockUntilTheLastEnds) {
  Rig rig;
  rig.policy = kPolicyAuto;
  auto first = rig.Run("echo one");
  auto second = rig.Run("echo two");
  ASSERT_TRUE(rig.held.WaitStarted("echo one"));
  ASSERT_TRUE(rig.held.WaitStarted("echo two"));
  rig.held.Release("echo one", "one\n");
  EXPECT_FALSE(first.get().error);
  EXPECT_TRUE(rig.mgr.IsSessionLocked(rig.sid)) << "the other command still runs";
  rig.held.Release("echo two", "two\n");
  EXPECT_FALSE(second.get().error);
  EXPECT_FALSE(rig.mgr.IsSessionLocked(rig.sid));

  // ForceUnlock ends both at once; on an idle session it only unlocks.
  auto a = rig.Run("sleep 1");
  auto b = rig.Run("sleep 2");
  ASSERT_TRUE(rig.held.WaitStarted("sleep 1"));
  ASSERT_TRUE(rig.held.WaitStarted("sleep 2"));
  rig.orch->ForceUnlock(rig.sid);
  EXPECT_TRUE(a.get().error);
  EXPECT_TRUE(b.get().error);
  EXPECT_FALSE(rig.mgr.IsSessionLocked(rig.sid));
  // A lock with no run active: ForceUnlock still clears it.
  rig.mgr.LockSession(rig.sid);
  rig.orch->ForceUnlock(rig.sid);
  EXPECT_FALSE(rig.mgr.IsSessionLocked(rig.sid));
}

// An unknown session fails before any activity record is emitted.
TEST(Orchestrator, UnknownSessionIsRefusedWithoutARecord) {
  Rig rig;
  auto out = rig.orch->RunCommand(core::Context::Background(), "nope", "ls", 30s);
  ASSERT_TRUE(out.error);
  EXPECT_EQ(out.error->Message(), "会话不存在或已断开: nope");
  EXPECT_TRUE(rig.events.All(bridge::events::kMcpActivity).empty());
}

// send_keys is rated by the line the keys finish, rebuilt under the line editor's rules; an
// unknown line asks with kUnknownLineReason and carries no line text.
TEST(Orchestrator, KeysThatEndALineAreRatedAsTheLineTheShellRuns) {
  struct Case {
    const char* name;
    std::string keys;
    bool asks;
    const char* reason;  // of the consent request
    const char* line;    // as logged
  };
  const Case cases[] = {
      {"a destructive line", "rm -rf /tmp/x\r", true, "递归删除文件", "rm -rf /tmp/x"},
      {"built with backspaces", "rm -rf /tmp/xyz\x7f\x7f\x7f\n", true, "递归删除文件",
       "rm -rf /tmp/"},
      {"built with Ctrl+U", "echo ok\x15rm -rf /tmp/x\r", true, "递归删除文件", "rm -rf /tmp/x"},
      {"cursor moved", "echo rm -rf /tmp/x\x01\x1b[3~\x1b[3~\x1b[3~\x1b[3~\x1b[3~\r", true,
       kUnknownLineReason, nullptr},
      {"a safe line", "echo hi\r", false, nullptr, "echo hi"},
      {"keys that end no line", "\x1b[A\x03q", false, nullptr, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    auto sent = rig.Keys(c.keys);
    if (c.asks) {
      // The first consent request of this fresh rig.
      json req = rig.Confirm(0);
      ASSERT_FALSE(req.is_null());
      EXPECT_EQ(req["tool"], "send_keys");
      EXPECT_EQ(req["reason"], c.reason);
      if (c.line) {
        EXPECT_EQ(req["line"], c.line);
      }
      rig.orch->RespondConfirm(req["id"], false);
      auto st = sent.get();
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().Message(), "用户拒绝执行高危命令");
    } else {
      // Keys that finish a safe line, or no line at all, are sent without consent and logged as
      // ok.
      EXPECT_TRUE(sent.get());
      EXPECT_TRUE(rig.events.All(bridge::events::kMcpConfirm).empty());
    }
    auto acts = rig.events.All(bridge::events::kMcpActivity);
    ASSERT_FALSE(acts.empty());
    EXPECT_EQ(acts.back()["tool"], "send_keys");
    EXPECT_EQ(acts.back()["status"], c.asks ? "denied" : "ok");
    if (c.line && c.asks) {
      EXPECT_EQ(acts.back()["line"], c.line);
    }
  }
}

// Input typed by the user into the pending line makes its text unknown to the orchestrator, so
// ending it asks even under confirm_critical.
TEST(Orchestrator, ALineTheUserAlsoTypedIntoNeedsConsent) {
  Rig rig;
  rig.policy = kPolicyConfirmCritical;                          // even where a safe line would pass
  ASSERT_TRUE(rig.mgr.SendInput(rig.sid, "echo user-typed "));  // the user's line, not run yet
  auto sent = rig.Keys("\r");
  json req = rig.Confirm(0);
  ASSERT_FALSE(req.is_null());
  EXPECT_EQ(req["reason"], kUnknownLineReason);
  rig.orch->RespondConfirm(req["id"], false);
  EXPECT_FALSE(sent.get());
  // The user's finished line leaves nothing behind: the agent's next line is its own.
  ASSERT_TRUE(rig.mgr.SendInput(rig.sid, "\x03"));
  EXPECT_TRUE(rig.Keys("echo mine\r").get());
  // The user typing while the agent's keys are pending makes that line unknown again.
  EXPECT_TRUE(rig.Keys("echo a").get());
  ASSERT_TRUE(rig.mgr.SendInput(rig.sid, "b"));
  auto again = rig.Keys("\r");
  json req2 = rig.Confirm(1);
  ASSERT_FALSE(req2.is_null());
  EXPECT_EQ(req2["reason"], kUnknownLineReason);
  rig.orch->RespondConfirm(req2["id"], false);
  EXPECT_FALSE(again.get());
}

// RunCommand types after keys still pending, so rating and log use the joined line: "rm -rf /tm"
// plus "p/x" gives "rm -rf /tmp/x", rated high.
TEST(Orchestrator, ExecTypesAfterPendingKeysAndLogsTheLineThatRuns) {
  Rig rig;
  EXPECT_TRUE(rig.Keys("rm -rf /tm").get());
  auto run = rig.Run("p/x");
  json req = rig.Confirm(0);
  ASSERT_FALSE(req.is_null());
  EXPECT_EQ(req["command"], "p/x");
  EXPECT_EQ(req["line"], "rm -rf /tmp/x");
  EXPECT_EQ(req["risk"], "high");
  rig.orch->RespondConfirm(req["id"], false);
  EXPECT_TRUE(run.get().error);
  json last = rig.LastActivity("p/x");
  EXPECT_EQ(last["line"], "rm -rf /tmp/x");
  EXPECT_EQ(last["status"], "denied");

  // Control characters never reach the line editor, on any path.
  for (std::string cmd : {"rm -rf /tmp/x\x7f", "ls\x01rm -rf ~ #", "echo \x1b[D"}) {
    auto out = rig.orch->RunCommand(core::Context::Background(), rig.sid, cmd, 30s);
    ASSERT_TRUE(out.error);
    EXPECT_EQ(out.error->Message(), ai::kControlCharsRefusal);
    EXPECT_TRUE(rig.LastActivity(cmd).is_null());
  }
}

// A session the agent opened passes the access check; the user's own tab refuses send_keys, even a
// lone Ctrl+C, until it is shared.
TEST(Orchestrator, AgentsReachOnlyTheirOwnAndSharedTabs) {
  Rig rig;
  rig.policy = kPolicyAuto;
  std::string user = *rig.mgr.ConnectLocal();  // the user's own tab
  EXPECT_TRUE(rig.orch->CheckAccess(rig.sid));
  auto denied = rig.orch->CheckAccess(user);
  ASSERT_FALSE(denied);
  EXPECT_NE(denied.error().Message().find("允许外部 AI 访问"), std::string::npos);
  EXPECT_FALSE(rig.Keys("ls\r", user).get());
  EXPECT_FALSE(rig.Keys("\x03", user).get());

  // exec in it asks whatever the policy and the rating say, and says whose tab it is.
  auto run = std::async(std::launch::async, [&] {
    return rig.orch->RunCommand(core::Context::Background(), user, "ls", 30s);
  });
  json req = rig.Confirm(0);
  ASSERT_FALSE(req.is_null());
  EXPECT_EQ(req["userTab"], true);
  EXPECT_EQ(req["reason"], kUserTabReason);
  rig.orch->RespondConfirm(req["id"], false);
  EXPECT_TRUE(run.get().error);

  // Shared, it is like the agent's own; the switch is announced and ends with the tab.
  ASSERT_TRUE(rig.orch->SetShared(user, true));
  EXPECT_TRUE(rig.events.Wait(bridge::events::kMcpTerminalShared));
  EXPECT_TRUE(rig.orch->CheckAccess(user));
  EXPECT_EQ(rig.orch->SharedSessions(), std::vector<std::string>{user});
  EXPECT_TRUE(rig.Keys("echo shared\r", user).get());
  ASSERT_TRUE(rig.orch->SetShared(user, false));
  EXPECT_FALSE(rig.orch->CheckAccess(user));
  ASSERT_TRUE(rig.orch->SetShared(user, true));
  ASSERT_TRUE(rig.mgr.Disconnect(user));
  EXPECT_TRUE(rig.orch->SharedSessions().empty());
  EXPECT_FALSE(rig.orch->SetShared("gone", true));
}

// Locking while both calls wait for consent: OnLocked ends both waits with kLockedRefusal and
// leaves no pending consent.
TEST(Orchestrator, LockingRefusesEverythingAndEndsConsentWaits) {
  Rig rig;
  auto run = rig.Run("rm -rf /tmp/x");
  auto keys = rig.Keys("rm -rf /tmp/y\r");
  // Waiting for the second request makes sure both calls are waiting before the lock.
  ASSERT_FALSE(rig.Confirm(1).is_null());
  rig.locked = true;
  rig.orch->OnLocked();
  auto out = run.get();
  ASSERT_TRUE(out.error);
  EXPECT_EQ(out.error->Message(), kLockedRefusal);
  auto st = keys.get();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), kLockedRefusal);
  EXPECT_EQ(rig.LastActivity("rm -rf /tmp/x")["status"], "denied");
  EXPECT_EQ(rig.orch->PendingConfirms(), 0u);
  // While locked nothing starts, not even a safe command.
  auto ls = rig.orch->RunCommand(core::Context::Background(), rig.sid, "ls", 30s);
  ASSERT_TRUE(ls.error);
  EXPECT_EQ(ls.error->Message(), kLockedRefusal);
  EXPECT_FALSE(rig.orch->SendKeys(core::Context::Background(), rig.sid, "x"));
}

}  // namespace
}  // namespace mcp
