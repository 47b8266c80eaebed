#pragma once
// The metrics collector: one measurement of a session's host on request (over the session's
// SSH connection, or of this machine for a local session), and periodic collection per
// session that sends each snapshot to the page as "monitor:snapshot:<session id>".
//
// A periodic job ends in one of these ways, each marked where it happens:
//   [stop]     StopAutoCollect (the page, or the session ended: the application hangs that on
//              the session manager's ending notice)
//   [stop-all] StopAll (shutdown)
//   [destroy]  the collector is destroyed
// A collection in progress when its job ends completes, and its snapshot is still sent.
//
// Between ticks nothing waits: each job arms a timer for its next tick, the timer hands the
// measurement to a task, and the task arms the next timer once it has sent its snapshot.
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "bridge/emitter.h"
#include "connection/session_manager.h"
#include "core/context.h"
#include "core/error.h"
#include "core/task_group.h"
#include "core/timer.h"
#include "monitor/snapshot.h"
#include "platform/system_metrics.h"

namespace monitor {

// Periods below this are raised to it; above kMaxPeriod they are lowered to it (a period
// that large means "hardly ever", and clock arithmetic past it would overflow).
inline constexpr std::chrono::milliseconds kMinPeriod{1000};
inline constexpr std::chrono::milliseconds kMaxPeriod{30LL * 24 * 3600 * 1000};
// How long one remote measurement may take before it fails (a tick is then skipped).
inline constexpr std::chrono::milliseconds kMeasureTimeout{15'000};
// The CPU sampling pause of a local measurement.
inline constexpr std::chrono::milliseconds kCpuSample{200};

class Collector {
 public:
  // emitter may be null (no events); local defaults to this platform's reader. Jobs and
  // measurements run under a child of parent (the application's lifetime).
  Collector(connection::Manager& sessions, bridge::Emitter* emitter,
            std::unique_ptr<platform::SystemMetrics> local = platform::NewSystemMetrics(),
            const core::Context& parent = core::Context::Background());
  ~Collector();  // [destroy] ends every job and joins its measurements
  Collector(const Collector&) = delete;
  Collector& operator=(const Collector&) = delete;

  // One measurement now: "会话不存在: %s"; the session manager's error for an SSH session
  // without a connection; the remote measurement's errors. ctx (optional) cancels it; a
  // remote measurement also ends after kMeasureTimeout.
  core::Result<MonitorSnapshot> GetSnapshot(const std::string& session_id,
                                            const core::Context* ctx = nullptr);
  // Starts periodic collection unless it already runs (the running period stays). Always
  // succeeds; for a session that does not exist nothing is started.
  core::Status StartAutoCollect(const std::string& session_id, int64_t interval_ms);
  // Always succeeds; nothing happens for a session without collection.
  core::Status StopAutoCollect(const std::string& session_id);
  void StopAll();
  // StopAll, ends every measurement and waits for them; no job starts afterwards. The
  // destructor does this.
  void Shutdown();

  // The period of the session's running collection, if any.
  std::optional<std::chrono::milliseconds> AutoPeriod(const std::string& session_id);

  // Hangs StopAutoCollect on the session manager's notice of every session ending (closed
  // tab, reconnect, dropped connection, exited shell, quitting). Call once, while the
  // application is built.
  void FollowSessionEndings();

  static std::chrono::milliseconds PeriodFor(int64_t interval_ms);

 private:
  struct Job {
    std::string session_id;
    core::Context ctx = core::Context::Background();  // ended when the job stops
    std::chrono::milliseconds period;
    // When the next tick is due; only the job's own tick (one at a time) moves it.
    std::chrono::steady_clock::time_point next;
    std::mutex mu;  // guards timer (never held while a timer is stopped)
    std::unique_ptr<core::Timer> timer;
  };
  // Arms the timer of the job's next tick (none once the job has stopped).
  void Arm(const std::shared_ptr<Job>& job);
  // One tick, on a task: measures, sends the snapshot, arms the next tick.
  void Tick(const std::shared_ptr<Job>& job);
  // For a job already stopped: waits out a timer firing now (it may still hand over a tick).
  static void StopTimer(Job& job);

  // What the session manager's ending notice reaches: the collector until it is destroyed
  // (the manager may outlive it and announce endings when it closes its sessions).
  struct Link {
    std::mutex mu;  // guards self
    Collector* self = nullptr;
  };
  std::shared_ptr<Link> link_ = std::make_shared<Link>();

  connection::Manager& sessions_;
  bridge::Emitter* emitter_;
  std::unique_ptr<platform::SystemMetrics> local_;
  // Ends with the collector (or its parent): measurements still running give up.
  const core::Context lifetime_;
  core::TaskGroup ticks_{lifetime_};  // the measurements of periodic jobs

  std::mutex mu_;  // guards auto_jobs_ only; never held during a measurement or a join
  std::map<std::string, std::shared_ptr<Job>> auto_jobs_;
};

}  // namespace monitor
