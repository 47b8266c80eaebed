// Many threads on the shared handle: never more than eight connections, no lost write, and
// transactions that roll back leave nothing behind.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "store/database.h"
#include "store/settings_repo.h"
#include "unit/store/store_fixture.h"

// Each test gets its own database file through StoreTest.
class Pool : public testutil::StoreTest {};

TEST_F(Pool, ConcurrentWritersShareAtMostEightConnections) {
  auto db = *store::Handle();
  // Twelve threads exceed the limit of eight connections, so the limit is actually exercised.
  constexpr int kThreads = 12;
  constexpr int kPerThread = 25;
  std::atomic<int> max_open{0};
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        std::string key = "k" + std::to_string(t) + "_" + std::to_string(i);
        // Every fifth write (i = 4, 9, ..., 24) is left without Commit, which is 5 of the 25
        // writes per thread.
        if (i % 5 == 4) {
          // A transaction rolled back by its destructor.
          auto tx = db->Begin();
          if (!tx || !store::SetSetting(**tx, key, "rolled back")) failures++;
        } else {
          auto tx = db->Begin();
          if (!tx || !store::SetSetting(**tx, key, "v") || !tx->Commit()) failures++;
        }
        if (!store::GetSetting("ai_enabled")) failures++;
        int open = db->OpenConnections();
        int prev = max_open.load();
        // max_open is raised only when this reading is higher; a failed exchange reloads prev and
        // compares again.
        while (open > prev && !max_open.compare_exchange_weak(prev, open)) {
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_LE(max_open.load(), 8);
  EXPECT_LE(db->OpenConnections(), 8);
  // 12 × 25 × 4/5 = 240 committed rows hold "v", and none of the uncommitted writes may remain.
  EXPECT_EQ(testutil::Column("SELECT COUNT(*) FROM settings WHERE value = 'v'")[0],
            std::to_string(kThreads * kPerThread * 4 / 5));
  EXPECT_EQ(testutil::Column("SELECT COUNT(*) FROM settings WHERE value = 'rolled back'")[0], "0");
}
