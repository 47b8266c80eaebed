#include "core/task_group.h"

#include <utility>

namespace core {

TaskGroup::TaskGroup(const Context& parent, size_t max_running)
    : ctx_(Context::WithCancel(parent)), cap_(max_running) {}

TaskGroup::~TaskGroup() { CancelAndJoin(); }

std::list<TaskGroup::Worker> TaskGroup::TakeDoneLocked() {
  std::list<Worker> done;
  for (auto it = workers_.begin(); it != workers_.end();) {
    auto next = std::next(it);
    if (it->done) done.splice(done.end(), workers_, it);
    it = next;
  }
  return done;
}

std::optional<Context> TaskGroup::Spawn(Task fn, std::optional<Context> ctx) {
  std::list<Worker> finished;
  Context task_ctx = ctx ? std::move(*ctx) : Context::WithCancel(ctx_);
  {
    std::lock_guard lk(mu_);
    if (closed_) return std::nullopt;
    finished = TakeDoneLocked();
    if (cap_ > 0 && running_ >= cap_) {
      queue_.push_back(Queued{task_ctx, std::move(fn)});
    } else {
      ++running_;
      auto it = workers_.emplace(workers_.end());
      // Started under mu_: CancelAndJoin, which takes the list under mu_, sees every thread.
      it->thread = std::thread([this, it, c = task_ctx, f = std::move(fn)]() mutable {
        Work(it, std::move(c), std::move(f));
      });
    }
  }
  for (auto& w : finished) w.thread.join();
  return task_ctx;
}

void TaskGroup::Work(std::list<Worker>::iterator self, Context ctx, Task fn) {
  for (;;) {
    fn(ctx);
    // What the task holds goes before the next one starts, and never under mu_.
    fn = nullptr;
    ctx = Context::Background();
    {
      std::lock_guard lk(mu_);
      if (queue_.empty()) {
        --running_;
        self->done = true;
        if (running_ == 0) idle_.notify_all();
        return;
      }
      ctx = std::move(queue_.front().ctx);
      fn = std::move(queue_.front().fn);
      queue_.pop_front();
    }
    // The group's end reaches its tasks' contexts one after another: the task that made room
    // for this one may have seen its end before this one's context did. Every task context
    // descends from the group's, so waiting here is short and a queued task never starts
    // believing the group still runs.
    if (ctx_.Done()) ctx.Wait();
  }
}

size_t TaskGroup::Reap() {
  std::list<Worker> finished;
  {
    std::lock_guard lk(mu_);
    finished = TakeDoneLocked();
  }
  for (auto& w : finished) w.thread.join();
  return finished.size();
}

void TaskGroup::Wait() {
  std::list<Worker> finished;
  {
    std::unique_lock lk(mu_);
    idle_.wait(lk, [&] { return running_ == 0 && queue_.empty(); });
    finished = TakeDoneLocked();
  }
  for (auto& w : finished) w.thread.join();
}

void TaskGroup::CancelAndJoin() {
  std::lock_guard join(join_mu_);
  ctx_.Cancel();
  // Queued tasks are run by the threads already in the list and no thread is added once
  // closed_ is set, so one pass joins them all.
  std::list<Worker> all;
  {
    std::lock_guard lk(mu_);
    closed_ = true;
    all.swap(workers_);
  }
  for (auto& w : all) w.thread.join();
}

size_t TaskGroup::Pending() const {
  std::lock_guard lk(mu_);
  return running_ + queue_.size();
}

}  // namespace core
