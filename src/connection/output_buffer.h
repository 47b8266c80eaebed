#pragma once
// A session's output buffer: every "data" byte in order, only the newest kCapacity bytes
// kept (a ring, so trimming costs nothing), plus the count of bytes ever appended, which
// lets a reader find "everything after this point" even after older bytes were dropped.
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace connection {

class OutputBuffer {
 public:
  static constexpr size_t kCapacity = 4194304;

  explicit OutputBuffer(size_t capacity = kCapacity) : cap_(capacity == 0 ? 1 : capacity) {}

  // Appends and returns Total() right after this append (taken under the same lock).
  uint64_t Append(std::string_view bytes);
  // Everything kept and the total it ends at, read under one lock: the bytes after the
  // returned total are exactly those appended later.
  struct Copy {
    std::string data;
    uint64_t total = 0;
  };
  Copy Snapshot() const;
  // The newest max bytes (all of them when max is 0 or larger than the buffer).
  std::string Tail(size_t max) const;
  // The bytes appended after Total() was mark, as far as they are still kept.
  std::string Since(uint64_t mark) const;
  // Since(mark) and the total it ends at, read under one lock.
  Copy After(uint64_t mark) const;
  uint64_t Total() const;
  size_t Size() const;

 private:
  std::string CopyLocked(size_t from_oldest, size_t len) const;

  const size_t cap_;
  mutable std::mutex mu_;  // guards buf_, start_, size_, total_
  std::vector<char> buf_;  // grows up to cap_, then used as a ring
  size_t start_ = 0;       // index of the oldest byte
  size_t size_ = 0;
  uint64_t total_ = 0;
};

}  // namespace connection
