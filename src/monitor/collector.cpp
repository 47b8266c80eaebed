#include "monitor/collector.h"

#include <fmt/format.h>

#include "bridge/events.h"
#include "core/finished_workers.h"
#include "monitor/ssh_collector.h"

namespace monitor {

Collector::Collector(connection::Manager& sessions, bridge::Emitter* emitter,
                     std::unique_ptr<platform::SystemMetrics> local)
    : sessions_(sessions), emitter_(emitter), local_(std::move(local)) {}

Collector::~Collector() {
  {
    std::lock_guard lk(link_->mu);
    link_->self = nullptr;
  }
  StopAll();  // [destroy]
  lifetime_.Cancel();
  Reap(true);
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
  Reap(false);
  // Session ids are never reused: one that does not exist now never will, and a worker for it
  // would only fail every tick until the application ends.
  if (!sessions_.GetSession(session_id)) return core::Ok();
  Job job{core::Context::WithCancel(core::Context::Background()), PeriodFor(interval_ms)};
  {
    std::lock_guard lk(mu_);
    if (auto_jobs_.contains(session_id)) return core::Ok();
    auto_jobs_.emplace(session_id, job);
  }
  std::lock_guard lk(workers_mu_);
  Worker& w = workers_.emplace_back();
  w.thread = std::thread([this, session_id, job, done = w.done] {
    Run(session_id, job);
    done->store(true);
  });
  return core::Ok();
}

void Collector::Run(std::string session_id, Job job) {
  using Clock = std::chrono::steady_clock;
  const auto start = Clock::now();
  auto next = start + job.period;
  while (true) {
    // The job ends here, at its next wait, whichever way it was stopped.
    if (job.ctx.WaitFor(next - Clock::now())) return;
    // A measurement runs to its end (or its own time limit) even when the job stops meanwhile.
    auto snap = GetSnapshot(session_id);
    if (snap && emitter_) {
      emitter_->Emit(std::string(bridge::events::kMonitorSnapshot) + session_id, *snap);
    }
    // Ticks that fell due while measuring are dropped: the next is the first one still ahead.
    auto now = Clock::now();
    if (next <= now) {
      auto missed = (now - next) / job.period + 1;
      next += job.period * missed;
    }
  }
}

core::Status Collector::StopAutoCollect(const std::string& session_id) {
  {
    std::lock_guard lk(mu_);
    auto it = auto_jobs_.find(session_id);
    if (it != auto_jobs_.end()) {
      it->second.ctx.Cancel();  // [stop]
      auto_jobs_.erase(it);
    }
  }
  Reap(false);
  return core::Ok();
}

void Collector::StopAll() {
  std::lock_guard lk(mu_);
  for (auto& [id, job] : auto_jobs_) job.ctx.Cancel();  // [stop-all]
  auto_jobs_.clear();
}

std::optional<std::chrono::milliseconds> Collector::AutoPeriod(const std::string& session_id) {
  std::lock_guard lk(mu_);
  auto it = auto_jobs_.find(session_id);
  if (it == auto_jobs_.end()) return std::nullopt;
  return it->second.period;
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

void Collector::Reap(bool all) {
  std::list<Worker> finished = core::TakeFinishedWorkers(workers_mu_, workers_, all);
  for (auto& w : finished) {
    if (w.thread.joinable()) w.thread.join();
  }
}

}  // namespace monitor
