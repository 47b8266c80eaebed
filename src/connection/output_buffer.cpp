/*
 * Keeps the newest cap_ bytes of a stream in a vector that grows to cap_ and then serves as a
 * ring, with start_ at the oldest byte and size_ bytes kept, while total_ counts every byte ever
 * appended. Append writes under mu_, and each reader takes mu_ and copies through CopyLocked,
 * which maps an offset from the oldest byte onto the vector and wraps at its end.
 */
#include "connection/output_buffer.h"

#include <algorithm>
#include <cstring>

namespace connection {

uint64_t OutputBuffer::Append(std::string_view b) {
  std::lock_guard lk(mu_);
  total_ += b.size();
  // An append at least cap_ long replaces everything: only its last cap_ bytes survive, laid out
  // unwrapped from index 0.
  if (b.size() >= cap_) {
    buf_.assign(b.end() - static_cast<std::ptrdiff_t>(cap_), b.end());
    start_ = 0;
    size_ = cap_;
    return total_;
  }
  if (buf_.size() < cap_) {
    // Still growing: the bytes are contiguous from index 0.
    size_t room = cap_ - buf_.size();
    size_t take = std::min(room, b.size());
    buf_.insert(buf_.end(), b.begin(), b.begin() + static_cast<std::ptrdiff_t>(take));
    size_ = buf_.size();
    b.remove_prefix(take);
    if (b.empty()) return total_;
  }
  // Full ring: each byte replaces the oldest.
  size_t end = (start_ + size_) % cap_;
  size_t first = std::min(b.size(), cap_ - end);
  std::memcpy(buf_.data() + end, b.data(), first);
  std::memcpy(buf_.data(), b.data() + first, b.size() - first);
  // In the ring, size_ already equals cap_, so grow is 0 and start_ moves past the overwritten
  // bytes; e.g. cap 8, start 2: 3 bytes land at 2..4 and start becomes 5.
  size_t grow = std::min(b.size(), cap_ - size_);
  size_ += grow;
  start_ = (start_ + (b.size() - grow)) % cap_;
  return total_;
}

OutputBuffer::Copy OutputBuffer::Snapshot() const {
  std::lock_guard lk(mu_);
  return Copy{CopyLocked(0, size_), total_};
}

std::string OutputBuffer::CopyLocked(size_t from_oldest, size_t len) const {
  std::string out(len, '\0');
  if (len == 0) return out;
  // While the vector is still growing, the filled length is the modulus; the zero-length return
  // above keeps an empty vector from being divided by.
  size_t cap = buf_.size() < cap_ ? buf_.size() : cap_;
  size_t pos = (start_ + from_oldest) % cap;
  size_t first = std::min(len, cap - pos);
  std::memcpy(out.data(), buf_.data() + pos, first);
  std::memcpy(out.data() + first, buf_.data(), len - first);
  return out;
}

std::string OutputBuffer::Tail(size_t max) const {
  std::lock_guard lk(mu_);
  size_t len = (max == 0 || max > size_) ? size_ : max;
  return CopyLocked(size_ - len, len);
}

std::string OutputBuffer::Since(uint64_t mark) const {
  std::lock_guard lk(mu_);
  if (mark >= total_) return {};
  // Bytes already dropped are lost silently: with total 100, size_ 40 and mark 50, only the last
  // 40 bytes come back, not 50.
  uint64_t len = std::min<uint64_t>(total_ - mark, size_);
  return CopyLocked(size_ - len, len);
}

OutputBuffer::Copy OutputBuffer::After(uint64_t mark) const {
  std::lock_guard lk(mu_);
  Copy c;
  c.total = total_;
  if (mark < total_) {
    uint64_t len = std::min<uint64_t>(total_ - mark, size_);
    c.data = CopyLocked(size_ - len, len);
  }
  return c;
}

uint64_t OutputBuffer::Total() const {
  std::lock_guard lk(mu_);
  return total_;
}

size_t OutputBuffer::Size() const {
  std::lock_guard lk(mu_);
  return size_;
}

}  // namespace connection
