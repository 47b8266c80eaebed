#pragma once
// The ready gate and flow control between a terminal's reader task and its output stream;
// the pump is that stream, so a chunk read is handed over once, to whoever takes it.
//
// The transport's reader calls WaitReadable() before each read and Push() with each read
// (or, when it must never block, ReadGate() and PushNow()). Pushed chunks wait in a pending
// list, in order, and are taken with Receive() once SignalReady() has been called.
// Finish() ends the stream after everything pushed so far (optionally with a last event);
// Stop() ends it at once (closing the terminal): what is pending, up to the stream's
// capacity (kOutputQueueCapacity items), can still be taken.
//
// Chunks end on UTF-8 character boundaries: an incomplete sequence at the end of a read is
// held back and put in front of the next read; ReaderDone() flushes it as it is.
//
// Back-pressure, so that a flooding program cannot grow memory without bound:
// - the pending list holds at most kPendingLimit bytes; beyond it Push() waits (before the
//   gate opens, or while the stream's consumer lags);
// - flow control (EngageFlowControl): bytes read while engaged count as unacknowledged until
//   AckOutput() reports them parsed by the view; WaitReadable() holds the reader while more
//   than kHighWater bytes are unacknowledged and lets it go once they fall to kLowWater.
//   Reading stops, the kernel's terminal buffer fills and the program blocks on its writes.
// Draining (SetDraining, once the program has ended) ignores both limits so the last output
// can be read out.
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "terminal/terminal.h"

namespace terminal {

class OutputPump final : public OutputStream {
 public:
  static constexpr size_t kPendingLimit = 1 << 20;
  static constexpr uint64_t kHighWater = 256 * 1024;
  static constexpr uint64_t kLowWater = 32 * 1024;

  explicit OutputPump(size_t capacity = kOutputQueueCapacity);
  ~OutputPump() override;  // Stop()
  OutputPump(const OutputPump&) = delete;
  OutputPump& operator=(const OutputPump&) = delete;

  OutputStream& Stream() { return *this; }
  std::optional<Output> Receive() override;
  std::optional<Output> ReceiveFor(std::chrono::milliseconds timeout) override;
  bool Closed() const override;
  size_t Size() const override;

  // Reader side. WaitReadable blocks while flow control holds reading back; false once the
  // pump is stopped or finished. Push returns false when the chunk can no longer be
  // delivered (stopped or finished).
  bool WaitReadable();
  bool Push(std::string_view bytes);
  void ReaderDone();

  // The same for a reader that must never block (one loop serving a terminal's input too).
  // Gate says whether to read now; after kHeld the waker given to SetReaderWaker is called
  // once reading may go on. PushNow takes the chunk without waiting for room: the reader
  // asked the gate before it read, so the pending list overshoots by at most one read.
  enum class Gate { kOpen, kHeld, kEnded };
  Gate ReadGate();
  bool PushNow(std::string_view bytes);
  // Set before the reader starts; called without the pump's lock, from any thread.
  void SetReaderWaker(std::function<void()> waker) { waker_ = std::move(waker); }

  void SignalReady();
  // Ends the stream after everything pushed so far, then (when given) the event item. Only
  // the first Finish or Stop has an effect; returns whether this call was it.
  bool Finish(std::optional<std::string> event);
  void SetDraining();
  // Ends the stream now; never blocks.
  void Stop();

  void EngageFlowControl();
  void AckOutput(uint64_t bytes);
  void ReleaseFlowControl();

  // For tests and diagnostics.
  bool ReadingPaused() const;
  uint64_t Unacknowledged() const;

 private:
  // Whether an item can be taken, or the stream has ended; mu_ held.
  bool Takeable() const { return !pending_.empty() && (ready_ || finished_ || stopping_); }
  bool Ended() const { return (finished_ || stopping_) && pending_.empty(); }
  // Takes the front item; mu_ held through lk, released on return.
  std::optional<Output> Take(std::unique_lock<std::mutex>& lk);
  // Appends a read (its UTF-8 tail held back) once room was granted; mu_ held.
  bool Append(std::unique_lock<std::mutex>& lk, std::string_view bytes, bool wait_for_room);
  // Wakes a reader held by the gate or by a full pending list.
  void WakeReader();

  const size_t capacity_;

  mutable std::mutex mu_;  // guards every field below but waker_
  std::condition_variable out_cv_;     // wakes the consumer (an item, the end)
  std::condition_variable reader_cv_;  // wakes the reader (room, flow, stop)
  std::deque<Output> pending_;  // data chunks, then the last event once finished
  size_t pending_bytes_ = 0;    // data bytes in pending_
  std::string held_;  // incomplete UTF-8 tail of the last read
  bool ready_ = false;
  bool finished_ = false;  // Finish or Stop ran: nothing more is accepted
  bool stopping_ = false;
  bool draining_ = false;
  bool flow_engaged_ = false;
  bool flow_paused_ = false;
  uint64_t unacked_ = 0;
  bool gate_held_ = false;  // ReadGate said kHeld: the waker is owed a call

  std::function<void()> waker_;  // set before the reader starts, then only read
};

}  // namespace terminal
