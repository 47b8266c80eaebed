#include "connection/output_buffer.h"

#include <gtest/gtest.h>

namespace connection {

std::string Pattern(size_t from, size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (from + i) % 23);
  return s;
}

TEST(OutputBuffer, KeepsExactlyTheNewestBytesAfterFiveMiB) {
  OutputBuffer b;
  const size_t total = 5 * 1024 * 1024;
  // Uneven chunk sizes so that the ring wraps at odd places.
  for (size_t off = 0, step = 1; off < total; step = step * 7 % 65521 + 1) {
    size_t n = std::min(step, total - off);
    b.Append(Pattern(off, n));
    off += n;
  }
  EXPECT_EQ(b.Size(), OutputBuffer::kCapacity);
  EXPECT_EQ(b.Total(), total);
  EXPECT_EQ(b.Tail(0), Pattern(total - OutputBuffer::kCapacity, OutputBuffer::kCapacity));
  EXPECT_EQ(b.Tail(10), Pattern(total - 10, 10));
  EXPECT_EQ(b.Tail(OutputBuffer::kCapacity + 5).size(), OutputBuffer::kCapacity);
}

TEST(OutputBuffer, SinceFollowsAppendedBytesAcrossTrimming) {
  OutputBuffer b(16);
  b.Append("0123456789");
  uint64_t mark = b.Total();
  EXPECT_EQ(b.Since(mark), "");
  b.Append("abcd");
  EXPECT_EQ(b.Since(mark), "abcd");
  b.Append("efghij");  // buffer full: positions by length would now be wrong
  EXPECT_EQ(b.Since(mark), "abcdefghij");
  b.Append("klmnopqrstuvwxyz!!");  // bigger than the buffer: only the newest 16 remain
  EXPECT_EQ(b.Since(mark), "mnopqrstuvwxyz!!");
  EXPECT_EQ(b.Tail(0), "mnopqrstuvwxyz!!");
  EXPECT_EQ(b.Since(b.Total() + 5), "");
}

// Append reports the total it reached and Snapshot pairs the kept bytes with their total:
// a reader joining late knows exactly which later chunks it has not seen.
TEST(OutputBuffer, SnapshotPairsKeptBytesWithTheirTotal) {
  OutputBuffer b(8);
  struct Step {
    const char* append;
    uint64_t total;     // Append's answer
    const char* kept;   // Snapshot().data afterwards
  } steps[] = {
      {"", 0, ""},
      {"abc", 3, "abc"},
      {"defgh", 8, "abcdefgh"},          // exactly full
      {"ij", 10, "cdefghij"},            // wraps
      {"0123456789", 20, "23456789"},    // larger than the buffer
  };
  for (const auto& st : steps) {
    SCOPED_TRACE(st.append);
    EXPECT_EQ(b.Append(st.append), st.total);
    auto snap = b.Snapshot();
    EXPECT_EQ(snap.total, st.total);
    EXPECT_EQ(snap.data, st.kept);
    EXPECT_EQ(snap.total, b.Total());
  }
}

TEST(OutputBuffer, SmallAndEmpty) {
  OutputBuffer b;
  EXPECT_EQ(b.Tail(0), "");
  b.Append("abc");
  EXPECT_EQ(b.Tail(0), "abc");
  EXPECT_EQ(b.Tail(2), "bc");
  EXPECT_EQ(b.Tail(100), "abc");
}

}  // namespace connection
