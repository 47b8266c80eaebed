#include "terminal/output_pump.h"

#include "terminal/utf8.h"

namespace terminal {

OutputPump::OutputPump(size_t capacity)
    : stream_(capacity), stop_ctx_(core::Context::WithCancel(core::Context::Background())) {
  task_ = std::thread([this] { Run(); });
}

OutputPump::~OutputPump() { Stop(); }

void OutputPump::Run() {
  std::unique_lock lk(mu_);
  for (;;) {
    pump_cv_.wait(lk, [&] {
      return stopping_ || (!pending_.empty() && (ready_ || finished_)) ||
             (finished_ && pending_.empty());
    });
    if (stopping_) break;
    if (!pending_.empty()) {
      Output item = std::move(pending_.front());
      pending_.pop_front();
      pending_bytes_ -= item.data.size();
      // Only a reader the gate held is owed a call of the waker.
      bool owed = gate_held_ && pending_bytes_ < kPendingLimit;
      if (owed) gate_held_ = false;
      lk.unlock();
      reader_cv_.notify_all();
      if (owed && waker_) waker_();
      stream_.Send(std::move(item), &stop_ctx_);  // waits while the consumer lags
      lk.lock();
      continue;
    }
    // Finished and everything delivered: the last event, then the end of the stream.
    std::optional<Output> ev = std::move(final_event_);
    final_event_.reset();
    lk.unlock();
    if (ev) stream_.Send(std::move(*ev), &stop_ctx_);
    stream_.Close();
    return;
  }
  // Stopped: deliver what fits without waiting, then end the stream.
  std::deque<Output> rest = std::move(pending_);
  pending_.clear();
  pending_bytes_ = 0;
  std::optional<Output> ev = std::move(final_event_);
  final_event_.reset();
  lk.unlock();
  for (auto& item : rest) {
    if (!stream_.TrySend(std::move(item))) break;
  }
  if (ev) stream_.TrySend(std::move(*ev));
  stream_.Close();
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
  if (flow_engaged_) {
    unacked_ += bytes.size();
    if (unacked_ > kHighWater) flow_paused_ = true;
  }
  std::string chunk;
  chunk.reserve(held_.size() + bytes.size());
  chunk.append(held_);
  chunk.append(bytes);
  size_t tail = Utf8IncompleteTail(chunk);
  held_.assign(chunk, chunk.size() - tail, tail);
  chunk.resize(chunk.size() - tail);
  if (chunk.empty()) return true;
  if (wait_for_room) {
    reader_cv_.wait(lk, [&] {
      return stopping_ || finished_ || draining_ || pending_bytes_ < kPendingLimit;
    });
    if (stopping_ || finished_) return false;
  }
  pending_bytes_ += chunk.size();
  pending_.push_back(Output{std::move(chunk), kOutputData, core::Now()});
  lk.unlock();
  pump_cv_.notify_one();
  return true;
}

void OutputPump::WakeReader() {
  reader_cv_.notify_all();
  bool owed = false;
  {
    std::lock_guard lk(mu_);
    owed = gate_held_;
    gate_held_ = false;
  }
  if (owed && waker_) waker_();
}

void OutputPump::ReaderDone() {
  std::unique_lock lk(mu_);
  if (held_.empty() || stopping_ || finished_) return;
  pending_bytes_ += held_.size();
  pending_.push_back(Output{std::move(held_), kOutputData, core::Now()});
  held_.clear();
  lk.unlock();
  pump_cv_.notify_one();
}

void OutputPump::SignalReady() {
  {
    std::lock_guard lk(mu_);
    if (ready_) return;
    ready_ = true;
  }
  pump_cv_.notify_one();
}

bool OutputPump::Finish(std::optional<std::string> event) {
  {
    std::lock_guard lk(mu_);
    if (finished_ || stopping_) return false;
    finished_ = true;
    if (event) final_event_ = Output{std::move(*event), kOutputEvent, core::Now()};
  }
  pump_cv_.notify_one();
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
    stopping_ = true;
  }
  stop_ctx_.Cancel();
  pump_cv_.notify_all();
  WakeReader();
  if (task_.joinable() && task_.get_id() != std::this_thread::get_id()) task_.join();
}

void OutputPump::EngageFlowControl() {
  {
    std::lock_guard lk(mu_);
    flow_engaged_ = true;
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
