/*
 * Queues items from any thread and hands them to a single writer. Send counts queued bytes under
 * the mutex and closes the stream when the limit would be passed. The writer binds a wake callback
 * and calls Next until it returns false, which marks it idle, so only the next Send or Finish
 * wakes it. Close empties the queue, lets go of the wake callback and runs the close callbacks
 * outside the lock.
 */
#include "bridge/sse_stream.h"

namespace bridge {

namespace {
// A batch stops growing once it reaches this size, but its first item is always taken. An item
// larger than this therefore goes out alone, and a batch can pass the limit by up to one item.
constexpr size_t kMaxMessageBytes = 4 * 1024 * 1024;
}

SseStream::SseStream(size_t max_backlog, Framing framing, std::string preamble)
    : max_backlog_(max_backlog), framing_(framing), preamble_(std::move(preamble)) {}

bool SseStream::Send(std::shared_ptr<const std::string> item) {
  std::function<void()> wake;
  bool overflow = false;
  {
    std::lock_guard lk(mu_);
    if (closed_ || finishing_) return false;
    // For example, with a limit of 512, 500 bytes queued and a 20-byte item, the sum is 520, so
    // the item is refused and the stream closes rather than dropping it.
    overflow = queued_bytes_ + item->size() > max_backlog_;
    if (!overflow) {
      queued_bytes_ += item->size();
      queue_.push_back(std::move(item));
      // Wakes only a writer that has gone idle, and clears the flag so that later Sends post no
      // further wakes until Next finds the queue empty again.
      if (writer_idle_ && wake_) {
        writer_idle_ = false;
        wake = wake_;
      }
    }
  }
  // Both outside the lock: waking posts to the writer, closing runs the close callbacks.
  if (overflow) {
    // Close takes mu_ itself, so it can only be called after the lock above is released.
    Close();  // too slow a reader
    return false;
  }
  if (wake) wake();
  return true;
}

void SseStream::Close() {
  std::function<void()> wake;
  std::vector<std::function<void()>> on_close;
  {
    std::lock_guard lk(mu_);
    if (closed_) return;
    closed_ = true;
    queue_.clear();
    queued_bytes_ = 0;
    wake = std::move(wake_);
    wake_ = nullptr;  // the writer holds the stream: let go of it
    on_close.swap(on_close_);
  }
  if (wake) wake();
  // The callbacks were swapped out of the list, so each runs once, and a repeated Close returns
  // early on closed_.
  for (auto& fn : on_close) fn();
}

void SseStream::Finish() {
  std::function<void()> wake;
  {
    std::lock_guard lk(mu_);
    if (closed_ || finishing_) return;
    finishing_ = true;
    if (writer_idle_ && wake_) {
      writer_idle_ = false;
      wake = wake_;
    }
  }
  if (wake) wake();
}

bool SseStream::Drained() const {
  std::lock_guard lk(mu_);
  return finishing_ && queue_.empty();
}

bool SseStream::Closed() const {
  std::lock_guard lk(mu_);
  return closed_;
}

void SseStream::OnClose(std::function<void()> fn) {
  {
    std::lock_guard lk(mu_);
    if (!closed_) {
      on_close_.push_back(std::move(fn));
      return;
    }
  }
  // mu_ is not recursive, so the callback runs after the lock is released, in case it calls back
  // into the stream.
  fn();
}

void SseStream::BindWriter(std::function<void()> wake) {
  std::lock_guard lk(mu_);
  if (closed_) return;
  wake_ = std::move(wake);
  // The writer is assumed to call Next straight after binding; until Next finds nothing queued,
  // Sends post no wake.
  writer_idle_ = false;
}

bool SseStream::Next(std::string& out) {
  std::lock_guard lk(mu_);
  out.clear();
  if (closed_ || queue_.empty()) {
    // Marked idle under the same lock that Send checks, so an item queued after this point always
    // triggers a wake.
    writer_idle_ = true;
    return false;
  }
  if (framing_ == Framing::kMessages) {
    out = *queue_.front();
    // Keeps queued_bytes_ equal to the total size of the items still queued, which is what the
    // backlog check relies on.
    queued_bytes_ -= queue_.front()->size();
    queue_.pop_front();
    return true;
  }
  out += "data: [";
  bool first = true;
  while (!queue_.empty() && (first || out.size() < kMaxMessageBytes)) {
    if (!first) out += ',';
    out += *queue_.front();
    queued_bytes_ -= queue_.front()->size();
    queue_.pop_front();
    first = false;
  }
  out += "]\n\n";
  return true;
}

}  // namespace bridge
