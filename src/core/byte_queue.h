#pragma once
// A FIFO of bytes (SSH channel buffers, terminal input queues): appends go to the back, reads
// take from the front, and neither moves the bytes already queued (a string trimmed from the
// front copies everything behind the cut on every read: quadratic for bulk transfers). Bytes
// live in chunks of up to kChunk; a read frees a chunk once it is used up. Not synchronised:
// the owner's lock guards it.
#include <cstddef>
#include <deque>
#include <string>
#include <string_view>

namespace core {

class ByteQueue {
 public:
  static constexpr size_t kChunk = 64 * 1024;

  bool Empty() const { return size_ == 0; }
  size_t Size() const { return size_; }

  void Append(std::string_view data);
  void Append(const char* data, size_t n) { Append(std::string_view(data, n)); }
  // Copies up to n bytes from the front into buf without taking them; returns the count.
  size_t Peek(char* buf, size_t n) const;
  // Takes up to n bytes from the front into buf; returns the count.
  size_t Read(char* buf, size_t n);
  // The contiguous bytes at the front (empty when the queue is).
  std::string_view Front() const;
  // Drops up to n bytes from the front.
  void Consume(size_t n);
  // Drops everything and gives the memory back.
  void Clear();

 private:
  std::deque<std::string> chunks_;
  size_t head_ = 0;  // bytes of chunks_.front() already taken
  size_t size_ = 0;
};

}  // namespace core
