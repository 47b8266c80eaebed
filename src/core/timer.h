#pragma once
// A one-shot timer on the deadline thread that ends contexts (see context.cpp): waiting costs
// an entry in that thread's queue, not a parked thread of its own.
//
// fn runs once, on the deadline thread, when `when` comes, unless the parent context ends or
// Stop() is called first. fn must be short (it delays every other deadline of the process):
// hand real work to a task group. Periodic work arms the next timer from that work.
#include <cstdint>
#include <functional>

#include "core/context.h"

namespace core {

class Timer {
 public:
  using Clock = Context::Clock;

  Timer(const Context& parent, Clock::time_point when, std::function<void()> fn);
  Timer(const Context& parent, Clock::duration after, std::function<void()> fn)
      : Timer(parent, Clock::now() + after, std::move(fn)) {}
  ~Timer();  // Stop()
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;

  // When it returns, fn has either run to its end or never will (called from fn itself it
  // returns at once).
  void Stop();

 private:
  const Context parent_;
  const Context ctx_;  // a child of the parent that ends at `when` (on the deadline thread)
  const std::function<void()> fn_;
  uint64_t cb_ = 0;
};

}  // namespace core
