#pragma once
// Runs an outside agent's command in a terminal the user can see: classifies it, asks the
// user for consent under the risk policy, locks the terminal against the user's typing while
// it runs, and records the whole course in the activity log ("mcp:activity").
//
// The gate: a command (exec) or a line ended by an agent's keys (send_keys) is rated as the
// shell will read it. Keys are followed per session since the agent's last line end
// (mcp/line_rebuild.h); a line that cannot be rebuilt, or that the user also typed into,
// needs consent whatever it says ("无法确认将执行的命令"). Commands with control characters
// are refused. Agents reach only the sessions they opened and the tabs the user shared
// (SetShared); exec on the user's own unshared tab always asks. While Velmora is locked
// nothing runs and consent waits end refused.
//
// How a command's run ends (each marked [end] in the source):
//   1 no such session, Velmora locked, control characters: an error, nothing recorded
//   2 consent refused by the user                                   -> activity "denied"
//   3 consent not given in time ("mcp:confirm:resolved" timeout)    -> activity "denied"
//   4 the agent gave up (its call ended) or the session ended while
//     consent was awaited; the dialog is closed                     -> activity "denied"
//   5 the command's output settled                                  -> activity "ok"
//   6 the command failed: time-out, ForceUnlock, the agent gave up,
//     the session ended, a write error                              -> activity "error"
// After 5 and 6 the terminal lock taken for the command is released (unless ForceUnlock
// released it already), so no way out leaves a terminal locked.
//
// Several commands may run in one session at once (two agents): the terminal stays locked
// until the last of them ends, and ForceUnlock cancels all of them.
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/emitter.h"
#include "connection/session_manager.h"
#include "core/channel.h"
#include "core/context.h"
#include "mcp/line_rebuild.h"
#include "mcp/ports.h"

namespace mcp {

inline constexpr const char* kPolicyAuto = "auto";
inline constexpr const char* kPolicyConfirm = "confirm";
inline constexpr const char* kPolicyConfirmCritical = "confirm_critical";

// Lowest risk level that needs consent under the policy (none under "auto").
std::optional<RiskLevel> ConsentThreshold(std::string_view policy);
// The risk needs the user's consent under the policy.
bool AsksConsent(const Risk& risk, std::string_view policy);

inline constexpr const char* kLockedRefusal = "Velmora 已锁定，请先解锁";
inline constexpr const char* kUnknownLineReason = "无法确认将执行的命令";
inline constexpr const char* kUserTabReason =
    "外部 AI 要在你自己的终端标签中执行命令（该标签未共享）";

struct OrchestratorPorts {
  RiskClassifier* classifier = nullptr;
  ActivityLog* activity = nullptr;  // null: nothing is stored (events still go out)
  PtyExecutor* executor = nullptr;
  std::function<std::string()> risk_policy;  // read per command (kept in memory by the owner)
  std::function<bool()> locked;              // Velmora is locked (null: never)
  std::chrono::milliseconds confirm_timeout{120'000};
};

class Orchestrator {
 public:
  struct RunResult {
    std::string output;
    bool user_input_needed = false;
    std::string risk_level;
  };
  struct RunOutcome {
    RunResult result;
    std::optional<core::Error> error;
  };
  // Tells the caller what a long command is doing ("waiting for the user's approval",
  // "running"), for progress notifications.
  using PhaseFn = std::function<void(std::string_view)>;

  Orchestrator(connection::Manager& mgr, bridge::Emitter* emitter, OrchestratorPorts ports);
  Orchestrator(const Orchestrator&) = delete;
  Orchestrator& operator=(const Orchestrator&) = delete;

  RunOutcome RunCommand(const core::Context& ctx, const std::string& session_id,
                        const std::string& command, std::chrono::seconds timeout,
                        const PhaseFn& phase = {});
  // Types an agent's keys into a session it may reach. Keys that end a line are rated as
  // the line the editor will run and pass only with the consent the policy demands; keys
  // that end no line go through at once.
  core::Status SendKeys(const core::Context& ctx, const std::string& session_id,
                        const std::string& data, const PhaseFn& phase = {});
  void LogSimpleActivity(const std::string& tool, const std::string& session_id,
                         const std::string& host_name, const std::string& command,
                         const std::string& status, const std::string& line = {});
  void RespondConfirm(const std::string& id, bool approved);
  void ForceUnlock(const std::string& session_id);
  // A session ended: its commands and consent waits end at once.
  void OnSessionEnded(const std::string& session_id);

  // Which sessions agents may reach: those they opened, and tabs the user shared.
  void NoteOpenedByAgent(const std::string& session_id);
  // The tab's "允许外部 AI 访问" switch; announced as "mcp:terminal:shared".
  core::Status SetShared(const std::string& session_id, bool shared);
  bool IsShared(const std::string& session_id);
  std::vector<std::string> SharedSessions();
  // Ok when an agent may read, type into or close the session (an unknown session is ok:
  // the caller reports it as it always did).
  core::Status CheckAccess(const std::string& session_id);

  bool Locked();
  // Velmora was locked: every consent wait ends refused.
  void OnLocked();

  // Consent requests waiting right now (tests).
  size_t PendingConfirms();

 private:
  struct Pending {
    std::string session_id;
    core::Channel<bool> answer{1};
    core::Context wait =
        core::Context::Background();  // ends at the time-out, with the call, or by cancel
    bool cancelled = false;           // guarded by mu_: the session ended
    bool locked_out = false;          // guarded by mu_: Velmora was locked
  };
  // What a consent dialog shows.
  struct ConfirmInfo {
    std::string tool;
    std::string session_id;
    std::string host_name;
    std::string command;     // as the agent sent it
    std::string line;        // the line that will run, when it differs
    std::string normalized;  // as the rating read it, when it differs
    bool user_tab = false;   // the user's own tab, not shared
    Risk risk;
  };
  enum class Consent { kApproved, kRefused, kTimedOut, kGaveUp, kLocked };
  Consent RequestConfirm(const core::Context& ctx, const ConfirmInfo& info);

  // The agent's keys of one session since its last line end.
  struct KeyState {
    PendingLine pending;
    bool started = false;                 // pending holds keys: start is when they began
    connection::Manager::UserLine start;  // the user's typing when they began
    uint64_t gen = 0;                     // bumped by every change
  };
  // The lines keys would end, from a copy of the state: each rebuilt line, and whether the
  // first one may hold the user's typing too (then it is unknown).
  struct KeyPlan {
    KeyState next;
    std::vector<RebuiltLine> lines;
    uint64_t gen = 0;
    uint64_t user_inputs = 0;
  };
  KeyPlan PlanKeys(const std::string& session_id, std::string_view keys);
  // Applies a plan when nothing changed since it was made (false otherwise); sends keys
  // (when given) under the same lock so the state and the terminal stay in step.
  bool CommitKeys(const std::string& session_id, const KeyPlan& plan, std::string_view send,
                  core::Status* sent);
  // The highest rating of the lines; unknown lines and the user's tab are marked.
  Risk RateLines(const std::vector<RebuiltLine>& lines, bool* unknown, std::string* normalized);
  void Record(Activity& a);
  void Finish(Activity& a, const std::string& status, const std::string& output,
              std::chrono::steady_clock::time_point started);
  void Emit(std::string_view name, const nlohmann::json& payload);
  // Takes or gives back one command's share of the session's terminal lock.
  void HoldLock(const std::string& session_id, uint64_t token);
  void ReleaseLock(const std::string& session_id, uint64_t token);

  connection::Manager& mgr_;
  bridge::Emitter* emitter_;
  OrchestratorPorts ports_;

  std::mutex mu_;  // guards confirms_, inflight_ and next_token_; held for map access only
  std::map<std::string, std::shared_ptr<Pending>> confirms_;
  // session id -> (command token -> the command's context)
  std::map<std::string, std::map<uint64_t, core::Context>> inflight_;
  uint64_t next_token_ = 1;

  // Guards holders_ and orders the manager's LockSession/UnlockSession calls with it (both
  // are quick and never wait on a peer), so a release and a new hold cannot cross.
  std::mutex lock_mu_;
  std::map<std::string, std::set<uint64_t>> holders_;  // session id -> commands holding the lock

  // Guards keys_, agent_opened_ and shared_; held for map access and the queueing of one
  // write (which never waits on the terminal).
  std::mutex keys_mu_;
  std::map<std::string, KeyState> keys_;
  std::set<std::string> agent_opened_;
  std::set<std::string> shared_;
};

}  // namespace mcp
