#include "mcp/orchestrator.h"

#include <fmt/format.h>

#include "bridge/events.h"
#include "core/uuid.h"

namespace mcp {

namespace {

constexpr const char* kDeniedOutput = "用户拒绝执行该命令";
constexpr const char* kDeniedError = "用户拒绝执行高危命令";

int64_t MillisSince(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t)
      .count();
}

}  // namespace

void to_json(nlohmann::json& j, const Activity& v) {
  j = nlohmann::json{{"id", v.id},
                     {"tool", v.tool},
                     {"sessionId", v.session_id},
                     {"hostName", v.host_name},
                     {"command", v.command},
                     {"riskLevel", v.risk_level},
                     {"status", v.status},
                     {"output", v.output},
                     {"durationMs", v.duration_ms},
                     {"createdAt", core::Rfc3339Nano(v.created_at)}};
}

int ConsentThreshold(std::string_view policy) {
  if (policy == kPolicyAuto) return 4;
  if (policy == kPolicyConfirmCritical) return 3;
  return 2;
}

Orchestrator::Orchestrator(connection::Manager& mgr, bridge::Emitter* emitter,
                           OrchestratorPorts ports)
    : mgr_(mgr), emitter_(emitter), ports_(std::move(ports)) {}

void Orchestrator::Emit(std::string_view name, const nlohmann::json& payload) {
  if (emitter_) emitter_->Emit(name, payload);
}

void Orchestrator::Record(Activity& a) {
  if (ports_.activity) (void)ports_.activity->Add(a);  // the log never stops the work
  Emit(bridge::events::kMcpActivity, a);
}

void Orchestrator::Finish(Activity& a, const std::string& status, const std::string& output,
                          std::chrono::steady_clock::time_point started) {
  a.duration_ms = MillisSince(started);
  a.status = status;
  a.output = output;
  if (ports_.activity) (void)ports_.activity->Update(a.id, a.status, a.output, a.duration_ms);
  Emit(bridge::events::kMcpActivity, a);
}

void Orchestrator::LogSimpleActivity(const std::string& tool, const std::string& session_id,
                                     const std::string& host_name, const std::string& command,
                                     const std::string& status) {
  Activity a;
  a.id = core::NewUuid();
  a.tool = tool;
  a.session_id = session_id;
  a.host_name = host_name;
  a.command = command;
  a.risk_level = "safe";
  a.status = status;
  a.created_at = core::Now();
  Record(a);
}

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
  Risk risk = ports_.classifier ? ports_.classifier->Classify(command) : Risk{};
  out.result.risk_level = risk.name;

  Activity a;
  a.id = core::NewUuid();
  a.tool = "exec";
  a.session_id = session_id;
  a.host_name = session->host.name;
  a.command = command;
  a.risk_level = risk.name;
  a.status = "running";
  a.created_at = core::Now();
  auto started = std::chrono::steady_clock::now();
  Record(a);

  std::string policy = ports_.risk_policy ? ports_.risk_policy() : kPolicyConfirm;
  if (risk.level >= ConsentThreshold(policy)) {
    if (phase) phase("waiting for the user's approval in Velmora");
    Consent c = RequestConfirm(ctx, session_id, session->host.name, command, risk);
    if (c != Consent::kApproved) {  // [end] 2, 3, 4
      Finish(a, "denied", kDeniedOutput, started);
      out.error = core::Error(kDeniedError);
      return out;
    }
  }

  core::Context run = core::Context::WithTimeout(ctx, timeout);
  uint64_t token = 0;
  {
    std::lock_guard lk(mu_);
    token = next_token_++;
    inflight_[session_id].emplace(token, run);
  }
  HoldLock(session_id, token);
  if (phase) phase("running");
  PtyOutcome r = ports_.executor
                     ? ports_.executor->ExecuteInPty(run, session->host.id, session_id, command)
                     : PtyOutcome{{}, false, core::Error("命令执行不可用")};
  out.result.output = r.output;
  out.result.user_input_needed = r.user_input_needed;
  if (r.error) {
    Finish(a, "error", r.output.empty() ? r.error->Message() : r.output, started);  // [end] 6
    out.error = std::move(r.error);
  } else {
    Finish(a, "ok", r.output, started);  // [end] 5
  }
  ReleaseLock(session_id, token);
  {
    std::lock_guard lk(mu_);
    if (auto it = inflight_.find(session_id); it != inflight_.end()) {
      it->second.erase(token);
      if (it->second.empty()) inflight_.erase(it);
    }
  }
  run.Cancel();
  return out;
}

Orchestrator::Consent Orchestrator::RequestConfirm(const core::Context& ctx,
                                                   const std::string& session_id,
                                                   const std::string& host_name,
                                                   const std::string& command, const Risk& risk) {
  auto p = std::make_shared<Pending>();
  p->session_id = session_id;
  p->wait = core::Context::WithTimeout(ctx, ports_.confirm_timeout);
  std::string id = core::NewUuid();
  {
    std::lock_guard lk(mu_);
    confirms_[id] = p;
  }
  Emit(bridge::events::kMcpConfirm, {{"id", id},
                                     {"sessionId", session_id},
                                     {"hostName", host_name},
                                     {"command", command},
                                     {"risk", risk.name},
                                     {"reason", risk.reason}});
  std::optional<bool> answer = p->answer.Receive(&p->wait);
  bool cancelled = false;
  {
    std::lock_guard lk(mu_);
    confirms_.erase(id);
    cancelled = p->cancelled;
  }
  if (answer) return *answer ? Consent::kApproved : Consent::kRefused;
  if (cancelled || ctx.Done()) {
    // Nobody waits for this answer any more: the open dialog closes.
    Emit(bridge::events::kMcpConfirmResolved, {{"id", id}, {"approved", false}});
    return Consent::kGaveUp;
  }
  Emit(bridge::events::kMcpConfirmResolved, {{"id", id}, {"approved", false}, {"timeout", true}});
  return Consent::kTimedOut;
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
  std::lock_guard lk(lock_mu_);
  holders_.erase(session_id);
}

size_t Orchestrator::PendingConfirms() {
  std::lock_guard lk(mu_);
  return confirms_.size();
}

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
