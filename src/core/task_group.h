#pragma once
// A set of background tasks owned together: the one way background work is started and ended.
//
// Spawn runs a task on a thread under a child context of the group's own context (itself a
// child of the parent given at construction). Finished threads are joined by the next Spawn or
// Reap, so a long-lived group never collects dead threads. CancelAndJoin ends the group's
// context (every task's context with it), waits for every task to return and refuses new ones;
// the destructor does the same. With a cap, at most that many tasks run at once: later ones
// wait in order and are run by the threads of the tasks that finish (a task never waits for a
// thread to start, and a spawner never blocks).
//
// Every spawned task runs exactly once, to its end: a task still waiting when the group is
// cancelled runs with its context already ended. CancelAndJoin must not be called from one of
// the group's own tasks (it would wait for itself).
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <thread>

#include "core/context.h"

namespace core {

class TaskGroup {
 public:
  using Task = std::function<void(const Context&)>;

  // max_running 0: no cap.
  explicit TaskGroup(const Context& parent, size_t max_running = 0);
  ~TaskGroup();
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // Starts fn (or queues it at the cap) under its own context and returns that context, by
  // which the caller may end this task alone: ctx when given (made by the caller from Ctx(), so
  // the group's end reaches it), else a fresh child of Ctx(). Empty once the group is
  // cancelled: fn is then dropped without running.
  std::optional<Context> Spawn(Task fn, std::optional<Context> ctx = std::nullopt);

  // Joins the threads whose tasks have finished; answers how many.
  size_t Reap();
  // Waits until no task is running or queued, then joins their threads. The group stays open
  // (its context is not ended): a caller that spawned a batch waits for the batch with it.
  // Not from one of the group's own tasks.
  void Wait();
  // Ends the group's context, waits for every task (queued ones included) and refuses new ones.
  void CancelAndJoin();

  // Tasks spawned and not yet finished (running or queued).
  size_t Pending() const;
  // The group's context: a child of the parent, ended by CancelAndJoin.
  const Context& Ctx() const { return ctx_; }

 private:
  struct Worker {
    std::thread thread;
    bool done = false;  // the thread has no more work and is about to return
  };
  struct Queued {
    Context ctx;
    Task fn;
  };
  void Work(std::list<Worker>::iterator self, Context ctx, Task fn);
  // With mu_ held: moves the finished workers out, to be joined once mu_ is released.
  std::list<Worker> TakeDoneLocked();

  const Context ctx_;
  const size_t cap_;
  std::mutex join_mu_;            // held through CancelAndJoin: a second caller waits for the first
  mutable std::mutex mu_;         // guards workers_, queue_, running_, closed_
  std::condition_variable idle_;  // running_ fell to 0 with nothing queued
  std::list<Worker> workers_;
  std::deque<Queued> queue_;  // waiting for a free place under the cap
  size_t running_ = 0;        // threads running a task
  bool closed_ = false;       // CancelAndJoin was called: Spawn refuses
};

}  // namespace core
