#pragma once
// Cancellation and deadlines for blocking operations. A Context is a cheap shared
// handle; a child ends when its parent ends. Done() tells, Wait() blocks.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"

namespace core {

class Context {
 public:
  using Clock = std::chrono::steady_clock;

  // A context that never ends by itself (but can be cancelled through WithCancel).
  static Context Background();
  // A child that ends when the parent ends or Cancel() is called on it.
  static Context WithCancel(const Context& parent);
  // A child that also ends at the deadline.
  static Context WithDeadline(const Context& parent, Clock::time_point deadline);
  static Context WithTimeout(const Context& parent, Clock::duration timeout);

  // Ends this context at `when` as its deadline would, unless it ends before; an earlier
  // deadline it has stays. A context ended this way ends on the deadline thread, never on the
  // caller's: callbacks registered before this call never run here.
  void EndAt(Clock::time_point when) const;

  void Cancel() const;
  bool Done() const;
  // Why the context ended: "context canceled" or "context deadline exceeded"; empty while live.
  std::string Reason() const;
  Error Err() const;
  std::optional<Clock::time_point> Deadline() const;

  // Blocks until the context ends or the timeout passes; true when it ended.
  bool WaitFor(Clock::duration timeout) const;
  void Wait() const;

  // Runs fn once when the context ends (at once when it already has). Returns an id for
  // RemoveCallback. Callbacks run on the thread that ends the context: keep them short.
  // When RemoveCallback returns, the callback has either run to its end or never will, so
  // what it touches may be destroyed; call it without holding a lock the callback takes.
  uint64_t OnDone(std::function<void()> fn) const;
  void RemoveCallback(uint64_t id) const;

 private:
  struct State;
  explicit Context(std::shared_ptr<State> s) : s_(std::move(s)) {}
  std::shared_ptr<State> s_;
};

}  // namespace core
