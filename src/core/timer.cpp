#include "core/timer.h"

#include "core/context_errors.h"

namespace core {

Timer::Timer(const Context& parent, Clock::time_point when, std::function<void()> fn)
    : parent_(parent), ctx_(Context::WithCancel(parent)), fn_(std::move(fn)) {
  // Only the timer's own deadline runs fn: the parent's end (its deadline included, which
  // reaches ctx_ with the same reason) and Stop() do not. ctx_ lives as long as this object,
  // so the deadline thread keeps its entry. The callback is in place before the deadline is
  // armed: a time already past fires on the deadline thread too, never here, where the caller
  // may hold what fn takes.
  cb_ = ctx_.OnDone([this] {
    if (!parent_.Done() && ctx_.Reason() == ErrDeadlineExceeded().Message()) fn_();
  });
  ctx_.EndAt(when);
}

Timer::~Timer() { Stop(); }

void Timer::Stop() {
  ctx_.RemoveCallback(cb_);
  ctx_.Cancel();
}

}  // namespace core
