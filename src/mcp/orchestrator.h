#pragma once
// Runs an outside agent's command in a terminal the user can see: classifies it, asks the
// user for consent under the risk policy, locks the terminal against the user's typing while
// it runs, and records the whole course in the activity log ("mcp:activity").
//
// How a command's run ends (each marked [end] in the source):
//   1 no such session: an error, nothing recorded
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

#include "bridge/emitter.h"
#include "connection/session_manager.h"
#include "core/channel.h"
#include "core/context.h"
#include "mcp/ports.h"

namespace mcp {

inline constexpr const char* kPolicyAuto = "auto";
inline constexpr const char* kPolicyConfirm = "confirm";
inline constexpr const char* kPolicyConfirmCritical = "confirm_critical";

// Lowest risk level that needs consent under the policy (4: none does).
int ConsentThreshold(std::string_view policy);

struct OrchestratorPorts {
  RiskClassifier* classifier = nullptr;
  ActivityLog* activity = nullptr;  // null: nothing is stored (events still go out)
  PtyExecutor* executor = nullptr;
  std::function<std::string()> risk_policy;  // read per command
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
  void LogSimpleActivity(const std::string& tool, const std::string& session_id,
                         const std::string& host_name, const std::string& command,
                         const std::string& status);
  void RespondConfirm(const std::string& id, bool approved);
  void ForceUnlock(const std::string& session_id);
  // A session ended: its commands and consent waits end at once.
  void OnSessionEnded(const std::string& session_id);

  // Consent requests waiting right now (tests).
  size_t PendingConfirms();

 private:
  struct Pending {
    std::string session_id;
    core::Channel<bool> answer{1};
    core::Context wait =
        core::Context::Background();  // ends at the time-out, with the call, or by cancel
    bool cancelled = false;           // guarded by mu_: the session ended
  };
  enum class Consent { kApproved, kRefused, kTimedOut, kGaveUp };
  Consent RequestConfirm(const core::Context& ctx, const std::string& session_id,
                         const std::string& host_name, const std::string& command,
                         const Risk& risk);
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
};

}  // namespace mcp
