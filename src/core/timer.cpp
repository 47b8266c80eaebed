#include "core/timer.h"

#include "core/context_errors.h"

namespace core {

Timer::Timer(const Context& parent, Clock::time_point when, std::function<void()> fn)
    : parent_(parent), ctx_(Context::WithDeadline(parent, when)), fn_(std::move(fn)) {
  // Only the timer's own deadline runs fn: the parent's end (its deadline included, which
  // reaches ctx_ with the same reason) and Stop() do not. ctx_ lives as long as this object,
  // so the deadline thread keeps its entry.
  cb_ = ctx_.OnDone([this] {
    if (!parent_.Done() && ctx_.Reason() == ErrDeadlineExceeded().Message()) fn_();
  });
}

Timer::~Timer() { Stop(); }

void Timer::Stop() {
  ctx_.RemoveCallback(cb_);
  ctx_.Cancel();
}

}  // namespace core
