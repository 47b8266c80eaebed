#pragma once
// A bounded queue with one close: Send blocks while full, Receive blocks while empty,
// both give up when the context ends; after Close, Send fails and Receive drains.
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>

#include "core/context.h"

namespace core {

template <typename T>
class Channel {
 public:
  explicit Channel(size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // False when the channel is closed or the context ended before there was room.
  bool Send(T value, const Context* ctx = nullptr) {
    // Registered before taking the lock: an ended context runs the callback at once.
    uint64_t cb = ctx ? ctx->OnDone([this] { Wake(); }) : 0;
    std::unique_lock lk(mu_);
    not_full_.wait(lk, [&] { return closed_ || q_.size() < capacity_ || (ctx && ctx->Done()); });
    bool ok = !closed_ && q_.size() < capacity_;
    if (ok) q_.push_back(std::move(value));
    lk.unlock();
    if (ctx) ctx->RemoveCallback(cb);
    if (ok) not_empty_.notify_one();
    return ok;
  }

  // Never blocks: false when full or closed.
  bool TrySend(T value) {
    {
      std::lock_guard lk(mu_);
      if (closed_ || q_.size() >= capacity_) return false;
      q_.push_back(std::move(value));
    }
    not_empty_.notify_one();
    return true;
  }

  // Empty when the channel is closed and drained, or the context ended.
  std::optional<T> Receive(const Context* ctx = nullptr) {
    // Registered before taking the lock: an ended context runs the callback at once.
    uint64_t cb = ctx ? ctx->OnDone([this] { Wake(); }) : 0;
    std::unique_lock lk(mu_);
    not_empty_.wait(lk, [&] { return closed_ || !q_.empty() || (ctx && ctx->Done()); });
    std::optional<T> out;
    if (!q_.empty()) {
      out = std::move(q_.front());
      q_.pop_front();
    }
    lk.unlock();
    if (ctx) ctx->RemoveCallback(cb);
    if (out) not_full_.notify_one();
    return out;
  }

  // Waits at most `timeout`; empty on time-out, close or end.
  template <class Rep, class Period>
  std::optional<T> ReceiveFor(std::chrono::duration<Rep, Period> timeout) {
    std::unique_lock lk(mu_);
    not_empty_.wait_for(lk, timeout, [&] { return closed_ || !q_.empty(); });
    std::optional<T> out;
    if (!q_.empty()) {
      out = std::move(q_.front());
      q_.pop_front();
    }
    lk.unlock();
    if (out) not_full_.notify_one();
    return out;
  }

  // Closes once; later calls return false.
  bool Close() {
    {
      std::lock_guard lk(mu_);
      if (closed_) return false;
      closed_ = true;
    }
    not_full_.notify_all();
    not_empty_.notify_all();
    return true;
  }

  bool Closed() const {
    std::lock_guard lk(mu_);
    return closed_;
  }
  size_t Size() const {
    std::lock_guard lk(mu_);
    return q_.size();
  }
  size_t Capacity() const { return capacity_; }

 private:
  void Wake() {
    // Taking the lock orders the wake-up after the waiter's predicate check.
    { std::lock_guard lk(mu_); }
    not_full_.notify_all();
    not_empty_.notify_all();
  }

  const size_t capacity_;
  mutable std::mutex mu_;  // guards q_ and closed_
  std::condition_variable not_full_, not_empty_;
  std::deque<T> q_;
  bool closed_ = false;
};

}  // namespace core
