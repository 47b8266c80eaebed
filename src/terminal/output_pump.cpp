/*
 * Hands a terminal reader's output to one consumer under a single mutex. out_cv_ wakes consumers
 * on a new item or the end, and reader_cv_ wakes a blocked Push or WaitReadable when room, flow or
 * the end changes. A reader held by ReadGate is woken through waker_ instead, always called with
 * mu_ released.
 */
#include "terminal/output_pump.h"

#include "terminal/utf8.h"

namespace terminal {

// Zero becomes one, so Stop keeps at least one pending item.
OutputPump::OutputPump(size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}

OutputPump::~OutputPump() { Stop(); }

std::optional<Output> OutputPump::Take(std::unique_lock<std::mutex>& lk) {
  if (!Takeable()) return std::nullopt;
  Output item = std::move(pending_.front());
  pending_.pop_front();
  bool owed = false;
  if (item.type == kOutputData) {
    pending_bytes_ -= item.data.size();
    // Only a reader the gate held is owed a call of the waker.
    owed = gate_held_ && pending_bytes_ < kPendingLimit;
    if (owed) gate_held_ = false;
  }
  // The lock is dropped before notifying and calling the waker, so the waker runs without this
  // thread holding mu_.
  lk.unlock();
  reader_cv_.notify_all();
  if (owed && waker_) waker_();
  return item;
}

std::optional<Output> OutputPump::Receive() {
  std::unique_lock lk(mu_);
  // Once the stream has ended and nothing is left, Take returns nullopt, which tells the consumer
  // the stream is over.
  out_cv_.wait(lk, [&] { return Takeable() || Ended(); });
  return Take(lk);
}

std::optional<Output> OutputPump::ReceiveFor(std::chrono::milliseconds timeout) {
  std::unique_lock lk(mu_);
  // A timeout with nothing takeable also returns nullopt; Closed() tells it apart from the end.
  out_cv_.wait_for(lk, timeout, [&] { return Takeable() || Ended(); });
  return Take(lk);
}

bool OutputPump::Closed() const {
  std::lock_guard lk(mu_);
  return finished_ || stopping_;
}

size_t OutputPump::Size() const {
  std::lock_guard lk(mu_);
  // Before SignalReady nothing is takeable, so pending items count as zero.
  return ready_ || finished_ || stopping_ ? pending_.size() : 0;
}

bool OutputPump::WaitReadable() {
  std::unique_lock lk(mu_);
  reader_cv_.wait(lk, [&] { return stopping_ || finished_ || draining_ || !flow_paused_; });
  return !stopping_ && !finished_;
}

bool OutputPump::Push(std::string_view bytes) {
  std::unique_lock lk(mu_);
  return Append(lk, bytes, true);
}

OutputPump::Gate OutputPump::ReadGate() {
  std::lock_guard lk(mu_);
  if (stopping_ || finished_) return Gate::kEnded;
  // Draining overrides both limits; otherwise a flow pause or a full pending list holds the
  // reader, and gate_held_ records that a waker call is owed.
  if (draining_ || (!flow_paused_ && pending_bytes_ < kPendingLimit)) return Gate::kOpen;
  gate_held_ = true;
  return Gate::kHeld;
}

bool OutputPump::PushNow(std::string_view bytes) {
  std::unique_lock lk(mu_);
  return Append(lk, bytes, false);
}

bool OutputPump::Append(std::unique_lock<std::mutex>& lk, std::string_view bytes,
                        bool wait_for_room) {
  if (stopping_ || finished_) return false;
  // Flow accounting counts the raw bytes read, before any UTF-8 tail is held back.
  if (flow_engaged_) {
    unacked_ += bytes.size();
    if (unacked_ > kHighWater) flow_paused_ = true;
  }
  std::string chunk;
  chunk.reserve(held_.size() + bytes.size());
  chunk.append(held_);
  chunk.append(bytes);
  // Example: with held_ empty, a 10-byte read ending in the first 2 bytes of a 3-byte character
  // gives tail 2, so those 2 stay in held_ and 8 are queued.
  size_t tail = Utf8IncompleteTail(chunk);
  held_.assign(chunk, chunk.size() - tail, tail);
  chunk.resize(chunk.size() - tail);
  // A read made only of an incomplete character queues nothing yet.
  if (chunk.empty()) return true;
  if (wait_for_room) {
    reader_cv_.wait(lk, [&] {
      return stopping_ || finished_ || draining_ || pending_bytes_ < kPendingLimit;
    });
    if (stopping_ || finished_) return false;
  }
  pending_bytes_ += chunk.size();
  pending_.push_back(Output{std::move(chunk), kOutputData, core::Now()});
  bool takeable = ready_;
  lk.unlock();
  if (takeable) out_cv_.notify_all();
  return true;
}

void OutputPump::WakeReader() {
  reader_cv_.notify_all();
  bool owed = false;
  {
    std::lock_guard lk(mu_);
    // gate_held_ is cleared under the lock, so each held gate earns at most one waker call.
    owed = gate_held_;
    gate_held_ = false;
  }
  if (owed && waker_) waker_();
}

void OutputPump::ReaderDone() {
  std::unique_lock lk(mu_);
  // The held tail is queued as it is, even if incomplete, since no read follows; nothing is added
  // once the stream ended.
  if (held_.empty() || stopping_ || finished_) return;
  pending_bytes_ += held_.size();
  pending_.push_back(Output{std::move(held_), kOutputData, core::Now()});
  held_.clear();
  lk.unlock();
  out_cv_.notify_all();
}

void OutputPump::SignalReady() {
  {
    std::lock_guard lk(mu_);
    if (ready_) return;
    ready_ = true;
  }
  out_cv_.notify_all();
}

bool OutputPump::Finish(std::optional<std::string> event) {
  {
    std::lock_guard lk(mu_);
    if (finished_ || stopping_) return false;
    finished_ = true;
    // The event goes after every pending data chunk, so the consumer receives it last.
    if (event) pending_.push_back(Output{std::move(*event), kOutputEvent, core::Now()});
  }
  out_cv_.notify_all();
  WakeReader();
  return true;
}

void OutputPump::SetDraining() {
  {
    std::lock_guard lk(mu_);
    draining_ = true;
  }
  WakeReader();
}

void OutputPump::Stop() {
  {
    std::lock_guard lk(mu_);
    if (stopping_) return;
    stopping_ = true;
    // What the stream can hold is kept for its consumer; the rest of a backlog goes.
    while (pending_.size() > capacity_) {
      // With capacity 3 and 5 items pending, the 2 newest are dropped and the oldest 3 stay.
      if (pending_.back().type == kOutputData) pending_bytes_ -= pending_.back().data.size();
      pending_.pop_back();
    }
  }
  out_cv_.notify_all();
  WakeReader();
}

void OutputPump::EngageFlowControl() {
  {
    std::lock_guard lk(mu_);
    flow_engaged_ = true;
    // Counting restarts at zero and any earlier pause is cleared.
    flow_paused_ = false;
    unacked_ = 0;
  }
  WakeReader();
}

void OutputPump::AckOutput(uint64_t bytes) {
  bool resume = false;
  {
    std::lock_guard lk(mu_);
    if (!flow_engaged_) return;
    // The subtraction saturates at zero. Reading resumes only at kLowWater or below: paused at 300
    // KiB unacknowledged, an ack of 270 KiB leaves 30 KiB and resumes.
    unacked_ = bytes >= unacked_ ? 0 : unacked_ - bytes;
    if (flow_paused_ && unacked_ <= kLowWater) {
      flow_paused_ = false;
      resume = true;
    }
  }
  if (resume) WakeReader();
}

void OutputPump::ReleaseFlowControl() {
  {
    std::lock_guard lk(mu_);
    flow_engaged_ = false;
    flow_paused_ = false;
    unacked_ = 0;
  }
  WakeReader();
}

bool OutputPump::ReadingPaused() const {
  std::lock_guard lk(mu_);
  return flow_paused_;
}

uint64_t OutputPump::Unacknowledged() const {
  std::lock_guard lk(mu_);
  return unacked_;
}

}  // namespace terminal
