#pragma once
// Background workers kept in a list beside a done flag each: takes the finished ones out under
// the list's mutex so their threads can be joined after it is released.
#include <iterator>
#include <list>
#include <mutex>

namespace core {

// Moves the workers whose `done` flag is set (every one when `all`) from `workers` into the
// answer, holding `mu` only while moving. W has `done` (a pointer to an atomic bool).
template <typename W>
std::list<W> TakeFinishedWorkers(std::mutex& mu, std::list<W>& workers, bool all) {
  std::list<W> finished;
  std::lock_guard lk(mu);
  for (auto it = workers.begin(); it != workers.end();) {
    if (all || it->done->load()) {
      auto next = std::next(it);
      finished.splice(finished.end(), workers, it);
      it = next;
    } else {
      ++it;
    }
  }
  return finished;
}

}  // namespace core
