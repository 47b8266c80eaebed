/*
 * Mediates an agent's access to terminal sessions. It decides which sessions an agent may reach
 * (opened by the agent or shared by the user), rebuilds from send_keys and exec input the lines
 * the shell will run, rates them with the classifier, asks the user through confirm events when
 * the policy or an unknown line demands it, and runs exec commands through the executor under a
 * session lock. keys_mu_ guards keys_, agent_opened_ and shared_; mu_ guards confirms_, inflight_
 * and next_token_; lock_mu_ guards holders_. PlanKeys works on a copy, and CommitKeys installs it
 * only if nothing moved meanwhile, so what was rated and approved is what runs.
 */
#include "mcp/orchestrator.h"

#include <fmt/format.h>

#include "bridge/events.h"
#include "core/uuid.h"
#include "mcp/tools.h"

namespace mcp {

namespace {

// Denial texts: the first goes into the activity output, the second is returned as the call's
// error.
constexpr const char* kDeniedOutput = "用户拒绝执行该命令";
constexpr const char* kDeniedError = "用户拒绝执行高危命令";

// Steady-clock milliseconds since t, used for an activity's duration.
int64_t MillisSince(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t)
      .count();
}

}  // namespace

// Serialises an Activity with camelCase keys for the activity event; createdAt is formatted by
// core::Rfc3339Nano.
void to_json(nlohmann::json& j, const Activity& v) {
  j = nlohmann::json{{"id", v.id},
                     {"tool", v.tool},
                     {"sessionId", v.session_id},
                     {"hostName", v.host_name},
                     {"command", v.command},
                     {"line", v.line},
                     {"normalized", v.normalized},
                     {"riskLevel", v.risk_level},
                     {"status", v.status},
                     {"output", v.output},
                     {"durationMs", v.duration_ms},
                     {"createdAt", core::Rfc3339Nano(v.created_at)}};
}

// Any policy other than auto or confirm-critical, an unrecognised string included, falls back to
// the stricter high threshold.
std::optional<RiskLevel> ConsentThreshold(std::string_view policy) {
  if (policy == kPolicyAuto) return std::nullopt;
  if (policy == kPolicyConfirmCritical) return RiskLevel::kCritical;
  return RiskLevel::kHigh;
}

// Relies on RiskLevel ordering: under confirm-critical a high rating gives false and a critical
// one true; under auto the result is always false.
bool AsksConsent(const Risk& risk, std::string_view policy) {
  auto from = ConsentThreshold(policy);
  return from && risk.level >= *from;
}

Orchestrator::Orchestrator(connection::Manager& mgr, bridge::Emitter* emitter,
                           OrchestratorPorts ports)
    : mgr_(mgr), emitter_(emitter), ports_(std::move(ports)) {}

void Orchestrator::Emit(std::string_view name, const nlohmann::json& payload) {
  // With no emitter, events are dropped.
  if (emitter_) emitter_->Emit(name, payload);
}

void Orchestrator::Record(Activity& a) {
  // Record emits the first snapshot of an activity; Finish later updates the same id.
  if (ports_.activity) (void)ports_.activity->Add(a);  // the log never stops the work
  Emit(bridge::events::kMcpActivity, a);
}

// Completes an activity: the stored row is updated by id, then the whole Activity is emitted again
// so listeners replace the running entry.
void Orchestrator::Finish(Activity& a, const std::string& status, const std::string& output,
                          std::chrono::steady_clock::time_point started) {
  a.duration_ms = MillisSince(started);
  a.status = status;
  a.output = output;
  if (ports_.activity) (void)ports_.activity->Update(a.id, a.status, a.output, a.duration_ms);
  Emit(bridge::events::kMcpActivity, a);
}

// One-shot entries, recorded already finished and rated safe, with no duration.
void Orchestrator::LogSimpleActivity(const std::string& tool, const std::string& session_id,
                                     const std::string& host_name, const std::string& command,
                                     const std::string& status, const std::string& line) {
  Activity a;
  a.id = core::NewUuid();
  a.tool = tool;
  a.session_id = session_id;
  a.host_name = host_name;
  a.command = command;
  a.line = line;
  a.risk_level = "safe";
  a.status = status;
  a.created_at = core::Now();
  Record(a);
}

// With no locked port, the app never counts as locked.
bool Orchestrator::Locked() { return ports_.locked && ports_.locked(); }

// ---- who may reach which session ---------------------------------------------------------

void Orchestrator::NoteOpenedByAgent(const std::string& session_id) {
  std::lock_guard lk(keys_mu_);
  // CheckAccess lets agent-opened sessions through; OnSessionEnded clears the mark.
  agent_opened_.insert(session_id);
}

// The session is checked before and after the mark is set: if OnSessionEnded ran in between, the
// recheck removes the mark, so no ended session id stays shared.
core::Status Orchestrator::SetShared(const std::string& session_id, bool shared) {
  if (!mgr_.GetSession(session_id)) {
    return core::Fail(fmt::format("会话不存在或已断开: {}", session_id));
  }
  {
    std::lock_guard lk(keys_mu_);
    if (shared) {
      shared_.insert(session_id);
    } else {
      shared_.erase(session_id);
    }
  }
  // The session may have ended meanwhile: its ending clears the mark again.
  if (shared && !mgr_.GetSession(session_id)) {
    std::lock_guard lk(keys_mu_);
    shared_.erase(session_id);
    return core::Fail(fmt::format("会话不存在或已断开: {}", session_id));
  }
  // Emitted only on success, for unsharing as well as sharing.
  Emit(bridge::events::kMcpTerminalShared, {{"sessionId", session_id}, {"shared", shared}});
  return core::Ok();
}

bool Orchestrator::IsShared(const std::string& session_id) {
  std::lock_guard lk(keys_mu_);
  return shared_.contains(session_id);
}

std::vector<std::string> Orchestrator::SharedSessions() {
  std::lock_guard lk(keys_mu_);
  return {shared_.begin(), shared_.end()};
}

core::Status Orchestrator::CheckAccess(const std::string& session_id) {
  // An unknown session passes here, so the caller can report the manager's own error, as SendKeys
  // does.
  if (!mgr_.GetSession(session_id)) return core::Ok();
  std::lock_guard lk(keys_mu_);
  if (agent_opened_.contains(session_id) || shared_.contains(session_id)) return core::Ok();
  return core::Fail(fmt::format(
      "会话 {} 是用户自己的终端，未共享给外部 AI（用户可在该标签的菜单中开启“允许外部 AI "
      "访问”）；请用 open_terminal 打开自己的终端",
      session_id));
}

// ---- keys and the lines they end -----------------------------------------------------------

Orchestrator::KeyPlan Orchestrator::PlanKeys(const std::string& session_id, std::string_view keys) {
  // Nothing is stored: plan.next is a copy of the session's KeyState stamped with its gen, and
  // user_inputs records the manager's input counter so CommitKeys can tell whether the user typed
  // since.
  KeyPlan plan;
  connection::Manager::UserLine now = mgr_.UserLineState(session_id);
  plan.user_inputs = now.inputs;
  {
    std::lock_guard lk(keys_mu_);
    // operator[] gives a session seen for the first time a default state.
    plan.next = keys_[session_id];
  }
  plan.gen = plan.next.gen;
  KeyState& st = plan.next;
  // The first line holds what the user typed when the agent's keys began after an open line
  // of the user's, or when the user typed while they were pending; with nothing pending it
  // holds the user's open line, if any.
  bool user_in_line = st.started ? (st.start.open || st.start.inputs != now.inputs) : now.open;
  plan.lines = FeedKeys(st.pending, keys);
  if (!plan.lines.empty() && user_in_line) plan.lines.front().known = false;
  bool ended = !plan.lines.empty();
  // An empty line of the agent's alone runs nothing.
  std::erase_if(plan.lines, [](const RebuiltLine& l) { return l.known && l.text.empty(); });
  if (ended || !st.started) {
    // A new line of the agent's begins with what follows the last line end.
    st.started = !st.pending.empty();
    // start.open stays true only when no line ended and the user has an open line.
    st.start = connection::Manager::UserLine{now.inputs, !ended && now.open};
  }
  if (st.pending.empty()) st.started = false;
  // Bumping gen makes any other plan built from the same base fail in CommitKeys.
  st.gen = plan.gen + 1;
  return plan;
}

bool Orchestrator::CommitKeys(const std::string& session_id, const KeyPlan& plan,
                              std::string_view send, core::Status* sent) {
  std::lock_guard lk(keys_mu_);
  auto& st = keys_[session_id];
  // Fails when another commit changed the state since the plan's copy, or when the user typed
  // since. The state is then untouched and nothing is sent.
  if (st.gen != plan.gen || mgr_.UserLineState(session_id).inputs != plan.user_inputs) {
    return false;
  }
  st = plan.next;
  // Sending under keys_mu_ keeps sends in commit order. An empty send only advances the key state
  // and leaves *sent as it was.
  if (!send.empty()) *sent = mgr_.SendInputFromMCP(session_id, send);  // only queued
  return true;
}

// Returns the worst rating over all lines and joins their normalized forms with newlines. Without
// a classifier each line rates as a default Risk.
Risk Orchestrator::RateLines(const std::vector<RebuiltLine>& lines, bool* unknown,
                             std::string* normalized) {
  Risk worst;
  *unknown = false;
  for (const auto& l : lines) {
    if (!l.known) *unknown = true;
    Risk r = ports_.classifier ? ports_.classifier->Classify(l.text) : Risk{};
    if (!r.normalized.empty()) {
      if (!normalized->empty()) *normalized += "\n";
      *normalized += r.normalized;
    }
    // The strict comparison keeps the first line among equal levels.
    if (r.level > worst.level) worst = r;
  }
  // Any unknown line lifts the level to at least high. Its reason replaces the classifier's even
  // when the level was already high or critical.
  if (*unknown && worst.level < RiskLevel::kHigh) {
    worst.level = RiskLevel::kHigh;
    worst.name = "high";
  }
  if (*unknown) worst.reason = kUnknownLineReason;
  return worst;
}

namespace {

// An unknown line contributes whatever partial text was rebuilt.
std::string JoinLines(const std::vector<RebuiltLine>& lines) {
  std::string out;
  for (const auto& l : lines) {
    if (!out.empty()) out += "\n";
    out += l.text;
  }
  return out;
}

// The keys typed for a command: its text and the carriage return that runs it.
std::string KeysOf(const std::string& command) { return command + "\r"; }

}  // namespace

// Refuses while locked, then checks access, then loops plan → rate → maybe ask → commit. Commit
// conflicts before any consent are retried, four attempts in all; a conflict after approval is not
// retried, because the lines approved may no longer be the ones that would run.
core::Status Orchestrator::SendKeys(const core::Context& ctx, const std::string& session_id,
                                    const std::string& data, const PhaseFn& phase) {
  if (Locked()) return core::Fail(kLockedRefusal);
  auto session = mgr_.GetSession(session_id);
  // With no session, the manager's send produces the error, so its text matches other paths.
  if (!session) return mgr_.SendInputFromMCP(session_id, data);  // the manager's own error
  if (auto st = CheckAccess(session_id); !st) return st;
  std::string preview = KeyPreview(data);
  for (int attempt = 0;; ++attempt) {
    KeyPlan plan = PlanKeys(session_id, data);
    // Only a successful send is logged.
    if (plan.lines.empty()) {  // no line ends: answers, interrupts, keys of a running program
      core::Status sent = core::Ok();
      if (!CommitKeys(session_id, plan, data, &sent)) {
        if (attempt < 3) continue;
        return core::Fail("终端输入正在变化，请重试");
      }
      if (sent) LogSimpleActivity("send_keys", session_id, session->host.name, preview, "ok");
      return sent;
    }
    bool unknown = false;
    std::string normalized;
    Risk risk = RateLines(plan.lines, &unknown, &normalized);
    std::string joined = JoinLines(plan.lines);
    Activity a;
    a.id = core::NewUuid();
    a.tool = "send_keys";
    a.session_id = session_id;
    a.host_name = session->host.name;
    a.command = preview;
    a.line = joined;
    a.normalized = normalized;
    a.risk_level = risk.name;
    a.status = "running";
    a.created_at = core::Now();
    auto started = std::chrono::steady_clock::now();

    std::string policy = ports_.risk_policy ? ports_.risk_policy() : kPolicyConfirm;
    // An unknown line always needs consent, even under the auto policy.
    bool ask = unknown || AsksConsent(risk, policy);
    if (!ask) {
      core::Status sent = core::Ok();
      if (!CommitKeys(session_id, plan, data, &sent)) {
        if (attempt < 3) continue;
        return core::Fail("终端输入正在变化，请重试");
      }
      // Recorded only after the commit succeeds, so retried attempts leave no activity rows.
      Record(a);
      Finish(a, sent ? "ok" : "error", sent ? "" : sent.error().Message(), started);
      return sent;
    }
    // Recorded before the wait, so the running entry is visible while the dialog is open.
    Record(a);
    if (phase) phase("waiting for the user's approval in Velmora");
    ConfirmInfo info{"send_keys", session_id, session->host.name, data, joined, normalized,
                     false,       risk};
    Consent c = RequestConfirm(ctx, info);
    if (c != Consent::kApproved) {  // [end] 2, 3, 4
      Finish(a, "denied", kDeniedOutput, started);
      return core::Fail(c == Consent::kLocked ? kLockedRefusal : kDeniedError);
    }
    // A lock may arrive after approval; it still refuses.
    if (Locked()) {
      Finish(a, "denied", kLockedRefusal, started);
      return core::Fail(kLockedRefusal);
    }
    core::Status sent = core::Ok();
    if (!CommitKeys(session_id, plan, data, &sent)) {
      // What was approved is no longer what would run.
      Finish(a, "denied", "终端输入在等待确认期间发生变化", started);
      return core::Fail("终端输入在等待确认期间发生变化，请重试");
    }
    Finish(a, sent ? "ok" : "error", sent ? "" : sent.error().Message(), started);
    return sent;
  }
}

// Refusals before anything is recorded: missing session, locked app, or a classifier refusal. The
// rated line is the agent's pending keys plus the command and its carriage return. Consent is
// asked when that line is unknown, when the tab is the user's own, or when policy demands it. The
// key state then advances without sending keys, and the executor runs the command under a timeout
// context, registered in inflight_ and holding the session lock.
Orchestrator::RunOutcome Orchestrator::RunCommand(const core::Context& ctx,
                                                  const std::string& session_id,
                                                  const std::string& command,
                                                  std::chrono::seconds timeout,
                                                  const PhaseFn& phase) {
  RunOutcome out;
  auto session = mgr_.GetSession(session_id);
  if (!session) {
    out.error = core::Error(fmt::format("会话不存在或已断开: {}", session_id));
    return out;  // [end] 1
  }
  if (Locked()) {
    out.error = core::Error(kLockedRefusal);
    return out;  // [end] 1
  }
  if (std::string why = ports_.classifier ? ports_.classifier->Refusal(command) : std::string();
      !why.empty()) {
    out.error = core::Error(why);
    return out;  // [end] 1
  }
  bool user_tab = false;
  {
    std::lock_guard lk(keys_mu_);
    // exec does not refuse a user's own tab as CheckAccess would; it forces consent instead.
    user_tab = !agent_opened_.contains(session_id) && !shared_.contains(session_id);
  }
  // The line that runs is the agent's pending keys, if any, with the command typed after.
  KeyPlan plan = PlanKeys(session_id, KeysOf(command));
  bool unknown = false;
  std::string normalized;
  std::string line;
  Risk risk;
  // Nothing was pending, so the line is the command itself and line stays empty.
  if (plan.lines.size() == 1 && plan.lines.front().known && plan.lines.front().text == command) {
    risk = ports_.classifier ? ports_.classifier->Classify(command) : Risk{};
    normalized = risk.normalized;
  } else {
    risk = RateLines(plan.lines, &unknown, &normalized);
    line = JoinLines(plan.lines);
    if (line == command) line.clear();
  }
  out.result.risk_level = risk.name;

  Activity a;
  a.id = core::NewUuid();
  a.tool = "exec";
  a.session_id = session_id;
  a.host_name = session->host.name;
  a.command = command;
  a.line = line;
  a.normalized = normalized;
  a.risk_level = risk.name;
  a.status = "running";
  a.created_at = core::Now();
  auto started = std::chrono::steady_clock::now();
  Record(a);

  std::string policy = ports_.risk_policy ? ports_.risk_policy() : kPolicyConfirm;
  bool asked = false;
  if (unknown || user_tab || AsksConsent(risk, policy)) {
    if (phase) phase("waiting for the user's approval in Velmora");
    ConfirmInfo info{"exec", session_id, session->host.name, command,
                     line,   normalized, user_tab,           risk};
    // When the user tab is the only reason for asking, kUserTabReason replaces the reason.
    if (user_tab && !unknown && !AsksConsent(risk, policy)) {
      info.risk.reason = kUserTabReason;
    }
    Consent c = RequestConfirm(ctx, info);
    if (c != Consent::kApproved) {  // [end] 2, 3, 4
      Finish(a, "denied", kDeniedOutput, started);
      out.error = core::Error(c == Consent::kLocked ? kLockedRefusal : kDeniedError);
      return out;
    }
    asked = true;
  }
  if (Locked()) {
    Finish(a, "denied", kLockedRefusal, started);
    out.error = core::Error(kLockedRefusal);
    return out;
  }
  // The command's keys are the ones the shell gets next: the state moves past its line end.
  for (int attempt = 0;; ++attempt) {
    core::Status none = core::Ok();
    if (CommitKeys(session_id, plan, {}, &none)) break;
    if (asked || attempt >= 3) {
      Finish(a, "denied", "终端输入在等待确认期间发生变化", started);
      out.error = core::Error("终端输入在等待确认期间发生变化，请重试");
      return out;
    }
    KeyPlan again = PlanKeys(session_id, KeysOf(command));
    bool same = again.lines.size() == plan.lines.size();
    for (size_t i = 0; same && i < plan.lines.size(); ++i) {
      same =
          again.lines[i].text == plan.lines[i].text && again.lines[i].known == plan.lines[i].known;
    }
    if (!same) {
      Finish(a, "denied", "终端输入正在变化", started);
      out.error = core::Error("终端输入正在变化，请重试");
      return out;
    }
    // The new plan carries the current gen and input count.
    plan = std::move(again);
  }

  // Each run gets a unique token, so overlapping runs on one session coexist; ForceUnlock and
  // OnSessionEnded cancel these contexts.
  core::Context run = core::Context::WithTimeout(ctx, timeout);
  uint64_t token = 0;
  {
    std::lock_guard lk(mu_);
    token = next_token_++;
    inflight_[session_id].emplace(token, run);
  }
  // The manager locks the session only on the first holder.
  HoldLock(session_id, token);
  if (phase) phase("running");
  // With no executor, the run fails with an error and no output.
  PtyOutcome r = ports_.executor
                     ? ports_.executor->ExecuteInPty(run, session->host.id, session_id, command)
                     : PtyOutcome{{}, false, core::Error("命令执行不可用")};
  out.result.output = r.output;
  out.result.user_input_needed = r.user_input_needed;
  if (r.error) {
    // Non-empty output is stored in preference to the error message.
    Finish(a, "error", r.output.empty() ? r.error->Message() : r.output, started);  // [end] 6
    out.error = std::move(r.error);
  } else {
    Finish(a, "ok", r.output, started);  // [end] 5
  }
  // If ForceUnlock already dropped the holders, this release does nothing.
  ReleaseLock(session_id, token);
  {
    std::lock_guard lk(mu_);
    if (auto it = inflight_.find(session_id); it != inflight_.end()) {
      it->second.erase(token);
      if (it->second.empty()) inflight_.erase(it);
    }
  }
  // The run context is cancelled once the executor has returned, whatever the outcome.
  run.Cancel();
  return out;
}

// Registers a Pending under a fresh id, with a wait bounded by confirm_timeout, then blocks until
// RespondConfirm answers or the wait ends. A lock outranks an answer; otherwise an answer wins;
// then cancellation or a finished ctx gives kGaveUp; otherwise kTimedOut. Each unanswered outcome
// emits a resolved event so the dialog closes; answered ones are resolved by RespondConfirm.
Orchestrator::Consent Orchestrator::RequestConfirm(const core::Context& ctx,
                                                   const ConfirmInfo& info) {
  auto p = std::make_shared<Pending>();
  p->session_id = info.session_id;
  p->wait = core::Context::WithTimeout(ctx, ports_.confirm_timeout);
  std::string id = core::NewUuid();
  {
    std::lock_guard lk(mu_);
    confirms_[id] = p;
  }
  // Covers an OnLocked that ran before this entry was in confirms_.
  if (Locked()) {  // a lock that came before the wait was listed
    std::lock_guard lk(mu_);
    p->locked_out = true;
    p->wait.Cancel();
  }
  Emit(bridge::events::kMcpConfirm, {{"id", id},
                                     {"tool", info.tool},
                                     {"sessionId", info.session_id},
                                     {"hostName", info.host_name},
                                     {"command", info.command},
                                     {"line", info.line},
                                     {"normalized", info.normalized},
                                     {"userTab", info.user_tab},
                                     {"risk", info.risk.name},
                                     {"reason", info.risk.reason}});
  // Returns empty when the wait ends without an answer.
  std::optional<bool> answer = p->answer.Receive(&p->wait);
  bool cancelled = false;
  bool locked_out = false;
  {
    std::lock_guard lk(mu_);
    confirms_.erase(id);
    cancelled = p->cancelled;
    locked_out = p->locked_out;
  }
  // An answer that came after a lock is ignored.
  if (answer && !locked_out) return *answer ? Consent::kApproved : Consent::kRefused;
  if (locked_out) {
    Emit(bridge::events::kMcpConfirmResolved, {{"id", id}, {"approved", false}});
    return Consent::kLocked;
  }
  if (cancelled || ctx.Done()) {
    // Nobody waits for this answer any more: the open dialog closes.
    Emit(bridge::events::kMcpConfirmResolved, {{"id", id}, {"approved", false}});
    return Consent::kGaveUp;
  }
  Emit(bridge::events::kMcpConfirmResolved, {{"id", id}, {"approved", false}, {"timeout", true}});
  return Consent::kTimedOut;
}

// Marks every pending confirm locked out and cancels the waits outside mu_. Running commands are
// not touched here.
void Orchestrator::OnLocked() {
  std::vector<core::Context> ending;
  {
    std::lock_guard lk(mu_);
    for (auto& [id, p] : confirms_) {
      p->locked_out = true;
      ending.push_back(p->wait);
    }
  }
  for (auto& c : ending) c.Cancel();
}

void Orchestrator::RespondConfirm(const std::string& id, bool approved) {
  {
    std::lock_guard lk(mu_);
    if (auto it = confirms_.find(id); it != confirms_.end()) {
      (void)it->second->answer.TrySend(approved);  // a second answer finds the slot full
    }
  }
  Emit(bridge::events::kMcpConfirmResolved, {{"id", id}, {"approved", approved}});
}

// Cancels every running command of the session, then drops all holders and unlocks the manager
// whatever the holder count; later ReleaseLock calls for those tokens find nothing.
void Orchestrator::ForceUnlock(const std::string& session_id) {
  std::vector<core::Context> running;
  {
    std::lock_guard lk(mu_);
    if (auto it = inflight_.find(session_id); it != inflight_.end()) {
      for (auto& [token, c] : it->second) running.push_back(c);
    }
  }
  for (auto& c : running) c.Cancel();
  {
    std::lock_guard lk(lock_mu_);
    holders_.erase(session_id);
    mgr_.UnlockSession(session_id);
  }
}

// Pending confirms for the session are marked cancelled so they report kGaveUp rather than a
// timeout. Key state, access marks and holders are forgotten; the manager's lock is not released
// here.
void Orchestrator::OnSessionEnded(const std::string& session_id) {
  std::vector<core::Context> ending;
  {
    std::lock_guard lk(mu_);
    if (auto it = inflight_.find(session_id); it != inflight_.end()) {
      for (auto& [token, c] : it->second) ending.push_back(c);
    }
    for (auto& [id, p] : confirms_) {
      if (p->session_id == session_id) {
        p->cancelled = true;
        ending.push_back(p->wait);
      }
    }
  }
  for (auto& c : ending) c.Cancel();
  {
    std::lock_guard lk(keys_mu_);
    keys_.erase(session_id);
    agent_opened_.erase(session_id);
    shared_.erase(session_id);
  }
  std::lock_guard lk(lock_mu_);
  holders_.erase(session_id);
}

size_t Orchestrator::PendingConfirms() {
  std::lock_guard lk(mu_);
  return confirms_.size();
}

// Holders form a per-session set of run tokens. Example: two overlapping runs lock at the first
// HoldLock and unlock at the second ReleaseLock.
void Orchestrator::HoldLock(const std::string& session_id, uint64_t token) {
  std::lock_guard lk(lock_mu_);
  auto& h = holders_[session_id];
  bool first = h.empty();
  h.insert(token);
  if (first) mgr_.LockSession(session_id);
}

void Orchestrator::ReleaseLock(const std::string& session_id, uint64_t token) {
  std::lock_guard lk(lock_mu_);
  auto it = holders_.find(session_id);
  if (it == holders_.end() || it->second.erase(token) == 0) return;  // ForceUnlock released it
  if (it->second.empty()) {
    holders_.erase(it);
    mgr_.UnlockSession(session_id);
  }
}

}  // namespace mcp
