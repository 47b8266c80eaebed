#include "monitor/collector.h"

#include <fmt/format.h>

#include "bridge/events.h"
#include "monitor/ssh_collector.h"

namespace monitor {

Collector::Collector(connection::Manager& sessions, bridge::Emitter* emitter,
                     std::unique_ptr<platform::SystemMetrics> local, const core::Context& parent)
    : sessions_(sessions),
      emitter_(emitter),
      local_(std::move(local)),
      lifetime_(core::Context::WithCancel(parent)) {}

Collector::~Collector() {
  {
    std::lock_guard lk(link_->mu);
    link_->self = nullptr;
  }
  Shutdown();  // [destroy]
}

void Collector::Shutdown() {
  StopAll();
  lifetime_.Cancel();
  ticks_.CancelAndJoin();
}

std::chrono::milliseconds Collector::PeriodFor(int64_t interval_ms) {
  if (interval_ms < kMinPeriod.count()) return kMinPeriod;
  if (interval_ms > kMaxPeriod.count()) return kMaxPeriod;
  return std::chrono::milliseconds(interval_ms);
}

core::Result<MonitorSnapshot> Collector::GetSnapshot(const std::string& session_id,
                                                     const core::Context* ctx) {
  auto session = sessions_.GetSession(session_id);
  if (!session) return core::Fail(fmt::format("会话不存在: {}", session_id));
  if (session->host.type == "local") {
    platform::SystemFigures f = local_->Measure(kCpuSample);
    MonitorSnapshot s;
    s.host_id = "local";
    s.cpu = {f.cpu_usage, f.cores, f.load1, f.load5, f.load15};
    s.memory = {f.mem_total, f.mem_used, Percent(f.mem_used, f.mem_total)};
    s.disk = {f.disk_total, f.disk_used, Percent(f.disk_used, f.disk_total)};
    s.network.connections = f.connections;
    s.process_count = f.processes;
    s.timestamp = core::Now();
    return s;
  }
  auto client = sessions_.GetSSHClient(session_id);
  if (!client) return core::Fail(client.error());
  auto conn = (*client)->Connection();
  if (!conn) return core::FailWrap("创建监控采集会话失败", core::Error("SSH 连接不存在"));
  core::Context parent = core::Context::WithCancel(lifetime_);
  uint64_t link = 0;
  if (ctx) link = ctx->OnDone([parent] { parent.Cancel(); });
  core::Context bounded = core::Context::WithTimeout(parent, kMeasureTimeout);
  auto r = MeasureRemote(*conn, bounded, session->host.id);
  if (ctx) ctx->RemoveCallback(link);
  parent.Cancel();
  return r;
}

core::Status Collector::StartAutoCollect(const std::string& session_id, int64_t interval_ms) {
  ticks_.Reap();
  // Session ids are never reused: one that does not exist now never will, and a job for it
  // would only fail every tick until the application ends.
  if (!sessions_.GetSession(session_id)) return core::Ok();
  auto job = std::make_shared<Job>();
  job->session_id = session_id;
  job->ctx = core::Context::WithCancel(lifetime_);
  job->period = PeriodFor(interval_ms);
  job->next = std::chrono::steady_clock::now() + job->period;
  {
    std::lock_guard lk(mu_);
    if (auto_jobs_.contains(session_id)) return core::Ok();
    auto_jobs_.emplace(session_id, job);
  }
  Arm(job);
  return core::Ok();
}

void Collector::Arm(const std::shared_ptr<Job>& job) {
  std::unique_ptr<core::Timer> old;  // stopped after job->mu is released
  std::lock_guard lk(job->mu);
  // The job ends here, at its next tick, whichever way it was stopped: a stopped job's
  // context ends before StopTimer takes the timer under job->mu, so none is armed after.
  if (job->ctx.Done()) return;
  old = std::move(job->timer);
  job->timer =
      std::make_unique<core::Timer>(job->ctx, job->next, [this, weak = std::weak_ptr<Job>(job)] {
        // On the deadline thread: only hand the tick over.
        if (auto j = weak.lock()) ticks_.Spawn([this, j](const core::Context&) { Tick(j); });
      });
}

void Collector::Tick(const std::shared_ptr<Job>& job) {
  // A measurement runs to its end (or its own time limit) even when the job stops meanwhile.
  auto snap = GetSnapshot(job->session_id);
  if (snap && emitter_) {
    emitter_->Emit(std::string(bridge::events::kMonitorSnapshot) + job->session_id, *snap);
  }
  // Ticks that fell due while measuring are dropped: the next is the first one still ahead.
  auto now = std::chrono::steady_clock::now();
  if (job->next <= now) {
    auto missed = (now - job->next) / job->period + 1;
    job->next += job->period * missed;
  }
  Arm(job);
}

void Collector::StopTimer(Job& job) {
  std::unique_ptr<core::Timer> timer;
  {
    std::lock_guard lk(job.mu);
    timer = std::move(job.timer);
  }
}

core::Status Collector::StopAutoCollect(const std::string& session_id) {
  std::shared_ptr<Job> job;
  {
    std::lock_guard lk(mu_);
    auto it = auto_jobs_.find(session_id);
    if (it != auto_jobs_.end()) {
      job = std::move(it->second);
      job->ctx.Cancel();  // [stop]
      auto_jobs_.erase(it);
    }
  }
  if (job) StopTimer(*job);
  ticks_.Reap();
  return core::Ok();
}

void Collector::StopAll() {
  std::map<std::string, std::shared_ptr<Job>> jobs;
  {
    std::lock_guard lk(mu_);
    jobs.swap(auto_jobs_);
    for (auto& [id, job] : jobs) job->ctx.Cancel();  // [stop-all]
  }
  for (auto& [id, job] : jobs) StopTimer(*job);
}

std::optional<std::chrono::milliseconds> Collector::AutoPeriod(const std::string& session_id) {
  std::lock_guard lk(mu_);
  auto it = auto_jobs_.find(session_id);
  if (it == auto_jobs_.end()) return std::nullopt;
  return it->second->period;
}

void Collector::FollowSessionEndings() {
  {
    std::lock_guard lk(link_->mu);
    link_->self = this;
  }
  sessions_.AddEndingSubscriber([link = link_](const std::string& id, connection::SessionEnding) {
    std::lock_guard lk(link->mu);
    if (link->self) (void)link->self->StopAutoCollect(id);  // [stop]
  });
}

}  // namespace monitor
