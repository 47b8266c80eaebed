/*
 * Throttles unlock attempts; one mutex guards the failure and running counts that Begin and End
 * share.
 */
#include "vault/unlock_throttle.h"

#include <algorithm>

namespace vault {

std::chrono::milliseconds UnlockThrottle::Begin() {
  std::lock_guard lk(mu_);
  int before = failures_ + running_;
  ++running_;
  if (before < opts_.free_attempts) return std::chrono::milliseconds(0);
  auto delay = opts_.first_delay;
  // With the defaults and five attempts counted ahead, the delay doubles twice, from 250 to 1000
  // ms.
  for (int i = opts_.free_attempts; i < before && delay < opts_.max_delay; ++i) delay *= 2;
  return std::min(delay, opts_.max_delay);
}

void UnlockThrottle::End(bool succeeded) {
  std::lock_guard lk(mu_);
  --running_;
  if (succeeded) {
    failures_ = 0;
  } else {
    ++failures_;
  }
}

}  // namespace vault
