/*
 * Keeps bytes in a deque of strings, each filled to kChunk before a new one starts; head_ marks
 * how much of the front chunk is taken, so reads advance an offset or drop whole chunks.
 */
#include "core/byte_queue.h"

#include <algorithm>
#include <cstring>

namespace core {

void ByteQueue::Append(std::string_view data) {
  size_ += data.size();
  while (!data.empty()) {
    if (chunks_.empty() || chunks_.back().size() >= kChunk) {
      chunks_.emplace_back();
      // Reserves the data size, but at least 4096 and at most kChunk, so a small append does not
      // allocate a full chunk.
      chunks_.back().reserve(std::min(kChunk, std::max<size_t>(data.size(), 4096)));
    }
    std::string& back = chunks_.back();
    size_t take = std::min(data.size(), kChunk - back.size());
    back.append(data.data(), take);
    data.remove_prefix(take);
  }
}

size_t ByteQueue::Peek(char* buf, size_t n) const {
  size_t done = 0, skip = head_;
  for (const auto& c : chunks_) {
    if (done == n) break;
    size_t k = std::min(n - done, c.size() - skip);
    std::memcpy(buf + done, c.data() + skip, k);
    done += k;
    skip = 0;
  }
  return done;
}

size_t ByteQueue::Read(char* buf, size_t n) {
  size_t k = Peek(buf, n);
  Consume(k);
  return k;
}

std::string_view ByteQueue::Front() const {
  if (chunks_.empty()) return {};
  return std::string_view(chunks_.front()).substr(head_);
}

void ByteQueue::Consume(size_t n) {
  n = std::min(n, size_);
  size_ -= n;
  while (n > 0) {
    size_t left = chunks_.front().size() - head_;
    if (n < left) {
      head_ += n;
      return;
    }
    n -= left;
    chunks_.pop_front();
    head_ = 0;
  }
  if (!chunks_.empty() && head_ == chunks_.front().size()) {
    chunks_.pop_front();
    head_ = 0;
  }
}

void ByteQueue::Clear() {
  // Swapping with an empty deque releases the chunks' storage, which clear() may keep.
  std::deque<std::string>().swap(chunks_);
  head_ = 0;
  size_ = 0;
}

}  // namespace core
