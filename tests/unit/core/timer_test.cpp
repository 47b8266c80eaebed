// Timers on the deadline thread: a timer fires once at its time; stopping it or ending its
// parent (by cancel or by the parent's own deadline) keeps it from firing; Stop waits for a
// running callback and may be called from the callback itself.
#include "core/timer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>

namespace {

using namespace std::chrono_literals;
constexpr auto kFailAfter = 30s;  // only a broken timer waits this long

TEST(Timer, FiresOnceAtItsTime) {
  std::promise<void> fired;
  std::atomic<int> runs{0};
  core::Timer t(core::Context::Background(), 5ms, [&] {
    if (++runs == 1) fired.set_value();
  });
  ASSERT_EQ(fired.get_future().wait_for(kFailAfter), std::future_status::ready);
  t.Stop();  // after the firing: nothing more happens
  EXPECT_EQ(runs.load(), 1);
}

TEST(Timer, ATimeAlreadyPastFiresOnTheDeadlineThreadNotTheCaller) {
  // Run at once in the constructor, fn would deadlock a caller that arms it holding a lock fn
  // takes (and on a slow machine any short delay is "already past").
  std::promise<std::thread::id> fired_on;
  core::Timer t(core::Context::Background(), core::Timer::Clock::now() - 1s,
                [&] { fired_on.set_value(std::this_thread::get_id()); });
  auto f = fired_on.get_future();
  ASSERT_EQ(f.wait_for(kFailAfter), std::future_status::ready);
  EXPECT_NE(f.get(), std::this_thread::get_id());
}

TEST(Timer, WaysItNeverFires) {
  struct Case {
    const char* name;
    // Ends the timer's chance to fire; answers once that ending has reached the timer.
    std::function<void(core::Timer&, const core::Context& parent)> end;
    bool parent_deadline = false;  // the parent ends by a deadline of its own, 1 ms away
  };
  const Case cases[] = {
      {"stopped", [](core::Timer& t, const core::Context&) { t.Stop(); }},
      {"parent cancelled", [](core::Timer&, const core::Context& p) { p.Cancel(); }},
      {"parent's deadline", [](core::Timer&, const core::Context& p) { p.Wait(); }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto parent = c.parent_deadline ? core::Context::WithTimeout(core::Context::Background(), 1ms)
                                    : core::Context::WithCancel(core::Context::Background());
    std::atomic<bool> ran{false};
    core::Timer t(parent, 1h, [&] { ran = true; });
    c.end(t, parent);
    t.Stop();  // a callback already under way has returned
    EXPECT_FALSE(ran.load());
  }
}

TEST(Timer, StopWaitsForARunningCallbackAndMayComeFromIt) {
  std::promise<void> entered, release;
  auto released = release.get_future().share();
  std::atomic<bool> finished{false};
  core::Timer t(core::Context::Background(), 1ms, [&] {
    entered.set_value();
    released.wait();
    finished = true;
  });
  entered.get_future().wait();
  std::atomic<bool> finished_when_stopped{false};
  std::thread stopper([&] {
    t.Stop();
    finished_when_stopped = finished.load();
  });
  release.set_value();
  stopper.join();
  EXPECT_TRUE(finished_when_stopped.load());

  // A callback that stops (and so re-arms) its own timer does not wait for itself. It waits
  // until `self` holds the timer (the timer may fire before the assignment is done).
  std::promise<void> done, assigned;
  auto held = assigned.get_future().share();
  std::unique_ptr<core::Timer> self;
  self = std::make_unique<core::Timer>(core::Context::Background(), 1ms, [&] {
    held.wait();
    self->Stop();
    done.set_value();
  });
  assigned.set_value();
  ASSERT_EQ(done.get_future().wait_for(kFailAfter), std::future_status::ready);
}

}  // namespace
