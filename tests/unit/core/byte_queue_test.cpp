// The channel byte queue against the simplest model of it (a string trimmed from the front):
// any mix of appends, peeks, reads, partial consumes and fronts gives the same bytes.
#include "core/byte_queue.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

TEST(ByteQueue, MatchesAStringModel) {
  std::mt19937 rng(7);
  core::ByteQueue q;
  std::string model;
  uint8_t next = 0;
  std::string buf(300 * 1024, '\0');
  for (int step = 0; step < 5000; ++step) {
    size_t n = std::uniform_int_distribution<size_t>(0, rng() % 8 == 0 ? 200 * 1024 : 3000)(rng);
    switch (rng() % 5) {
      case 0:
      case 1: {
        std::string add(n, '\0');
        for (auto& c : add) c = static_cast<char>(next++);
        q.Append(add);
        model += add;
        break;
      }
      case 2: {
        size_t k = q.Read(buf.data(), n);
        ASSERT_EQ(k, std::min(n, model.size()));
        ASSERT_EQ(std::string(buf.data(), k), model.substr(0, k));
        model.erase(0, k);
        break;
      }
      case 3: {
        size_t k = q.Peek(buf.data(), n);
        ASSERT_EQ(std::string(buf.data(), k), model.substr(0, std::min(n, model.size())));
        q.Consume(n / 2);
        model.erase(0, std::min(n / 2, model.size()));
        break;
      }
      case 4: {
        std::string_view f = q.Front();
        ASSERT_EQ(f, std::string_view(model).substr(0, f.size()));
        ASSERT_EQ(f.empty(), model.empty());
        q.Consume(f.size());
        model.erase(0, f.size());
        break;
      }
    }
    ASSERT_EQ(q.Size(), model.size());
    ASSERT_EQ(q.Empty(), model.empty());
  }
  q.Clear();
  EXPECT_TRUE(q.Empty());
  EXPECT_TRUE(q.Front().empty());
}
