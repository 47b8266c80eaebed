// The task group: the cap, reaping, ending one task or all of them, and that every spawned task
// runs exactly once.
#include "core/task_group.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace {

// Tasks wait here until the test opens the gate; the gate counts how many wait at once.
class Gate {
 public:
  void Pass() {
    std::unique_lock lk(mu_);
    ++inside_;
    peak_ = std::max(peak_, inside_);
    cv_.notify_all();
    cv_.wait(lk, [&] { return open_; });
    --inside_;
  }
  void WaitInside(int n) {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return inside_ >= n; });
  }
  void Open() {
    std::lock_guard lk(mu_);
    open_ = true;
    cv_.notify_all();
  }
  int Peak() {
    std::lock_guard lk(mu_);
    return peak_;
  }

 private:
  std::mutex mu_;  // guards everything below
  std::condition_variable cv_;
  int inside_ = 0, peak_ = 0;
  bool open_ = false;
};

TEST(TaskGroup, CapBoundsRunningTasksAndQueuedOnesStillRun) {
  struct Case {
    size_t cap;
    int tasks;
    int peak;  // tasks inside the gate at once before it opens
  };
  for (const Case& c : std::vector<Case>{{0, 5, 5}, {1, 4, 1}, {2, 6, 2}, {3, 3, 3}}) {
    SCOPED_TRACE(testing::Message() << "cap " << c.cap << ", tasks " << c.tasks);
    Gate gate;
    std::atomic<int> ran{0};
    {
      core::TaskGroup group(core::Context::Background(), c.cap);
      for (int i = 0; i < c.tasks; ++i) {
        ASSERT_TRUE(group.Spawn([&](const core::Context&) {
          gate.Pass();
          ++ran;
        }));
      }
      gate.WaitInside(c.peak);
      EXPECT_EQ(group.Pending(), static_cast<size_t>(c.tasks));
      EXPECT_EQ(gate.Peak(), c.peak);
      gate.Open();
    }  // the destructor joins, queued tasks included
    EXPECT_EQ(gate.Peak(), c.peak);
    EXPECT_EQ(ran.load(), c.tasks);
  }
}

TEST(TaskGroup, CancelAndJoinEndsEveryTaskAndRefusesNewOnes) {
  auto parent = core::Context::WithCancel(core::Context::Background());
  core::TaskGroup group(parent, 1);
  std::atomic<int> ended{0};
  std::atomic<bool> queued_saw_end{false};
  auto first = group.Spawn([&](const core::Context& ctx) {
    ctx.Wait();
    ++ended;
  });
  ASSERT_TRUE(first);
  // Queued behind the cap: runs after the cancel, with its context already ended.
  ASSERT_TRUE(group.Spawn([&](const core::Context& ctx) {
    queued_saw_end = ctx.Done();
    ++ended;
  }));
  group.CancelAndJoin();
  EXPECT_EQ(ended.load(), 2);
  EXPECT_TRUE(queued_saw_end.load());
  EXPECT_EQ(first->Reason(), "context canceled");
  EXPECT_EQ(group.Pending(), 0u);
  EXPECT_FALSE(parent.Done());  // the group ends its own context, not its parent's
  bool ran = false;
  EXPECT_FALSE(group.Spawn([&](const core::Context&) { ran = true; }));
  EXPECT_FALSE(ran);
}

TEST(TaskGroup, OneTaskEndsAloneAndTheParentEndsThemAll) {
  auto parent = core::Context::WithCancel(core::Context::Background());
  core::TaskGroup group(parent);
  std::atomic<int> ended{0};
  auto wait = [&](const core::Context& ctx) {
    ctx.Wait();
    ++ended;
  };
  auto a = group.Spawn(wait);
  // A context of the caller's own, made from the group's, is the one the task sees.
  auto mine = core::Context::WithCancel(group.Ctx());
  auto b = group.Spawn(wait, mine);
  ASSERT_TRUE(a && b);
  a->Cancel();
  while (group.Reap() == 0) std::this_thread::yield();
  EXPECT_EQ(ended.load(), 1);
  EXPECT_FALSE(mine.Done());
  EXPECT_EQ(group.Pending(), 1u);
  parent.Cancel();
  EXPECT_TRUE(mine.Done());
  group.CancelAndJoin();
  EXPECT_EQ(ended.load(), 2);
}

TEST(TaskGroup, SpawnReapsFinishedThreadsAndManySpawnersAgree) {
  core::TaskGroup group(core::Context::Background(), 3);
  std::atomic<int> ran{0};
  std::vector<std::thread> spawners;
  for (int s = 0; s < 4; ++s) {
    spawners.emplace_back([&] {
      for (int i = 0; i < 50; ++i) {
        EXPECT_TRUE(group.Spawn([&](const core::Context&) { ++ran; }));
      }
    });
  }
  for (auto& t : spawners) t.join();
  while (group.Pending() > 0) std::this_thread::yield();
  group.Reap();
  EXPECT_EQ(group.Reap(), 0u);  // nothing left to join
  EXPECT_EQ(ran.load(), 200);
}

TEST(TaskGroup, WaitEndsWithTheBatchAndLeavesTheGroupOpen) {
  // Two batches through one group, as a folder walk does: the second starts only once every
  // task of the first (queued ones included) returned, and the group's context stays live.
  core::TaskGroup group(core::Context::Background(), 2);
  for (int batch = 0; batch < 2; ++batch) {
    SCOPED_TRACE(batch);
    Gate gate;
    std::atomic<int> ran{0};
    for (int i = 0; i < 5; ++i) {
      ASSERT_TRUE(group.Spawn([&](const core::Context&) {
        gate.Pass();
        ++ran;
      }));
    }
    gate.WaitInside(2);
    gate.Open();
    group.Wait();
    EXPECT_EQ(ran.load(), 5);
    EXPECT_EQ(group.Pending(), 0u);
    EXPECT_EQ(group.Reap(), 0u);  // Wait joined them
    EXPECT_FALSE(group.Ctx().Done());
  }
  group.Wait();  // an idle group: returns at once
}

}  // namespace
