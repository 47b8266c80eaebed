// The pump on its own: the ready gate, UTF-8 boundaries and flow control, fed by the test.
#include "terminal/output_pump.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>

namespace terminal {
namespace {

using namespace std::chrono_literals;

std::vector<Output> Drain(OutputPump& p) {
  std::vector<Output> out;
  while (auto o = p.Stream().Receive()) out.push_back(std::move(*o));
  return out;
}

TEST(OutputPump, HoldsOutputUntilReadyThenDeliversInOrder) {
  OutputPump p;
  ASSERT_TRUE(p.Push("one "));
  ASSERT_TRUE(p.Push("two "));
  EXPECT_FALSE(p.Stream().ReceiveFor(100ms)) << "nothing may pass the gate before ready";
  p.SignalReady();
  p.SignalReady();  // second call: no effect
  ASSERT_TRUE(p.Push("three"));
  p.ReaderDone();
  p.Finish(std::string(kProcessExited));
  auto out = Drain(p);
  ASSERT_EQ(out.size(), 4u);
  EXPECT_EQ(out[0].data, "one ");
  EXPECT_EQ(out[1].data, "two ");
  EXPECT_EQ(out[2].data, "three");
  EXPECT_EQ(out[3].data, kProcessExited);
  EXPECT_EQ(out[3].type, kOutputEvent);
}

TEST(OutputPump, FinishDeliversPendingEvenWithoutReady) {
  OutputPump p;
  ASSERT_TRUE(p.Push("early"));
  p.ReaderDone();
  p.Finish(std::nullopt);
  auto out = Drain(p);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].data, "early");
  EXPECT_FALSE(p.Push("late")) << "nothing is accepted after the end";
}

TEST(OutputPump, SplitCharacterIsJoinedAndTailFlushedAtEnd) {
  OutputPump p;
  p.SignalReady();
  // "中" = e4 b8 ad split over three reads, then a dangling lead byte at the end.
  ASSERT_TRUE(p.Push("a\xe4"));
  ASSERT_TRUE(p.Push("\xb8"));
  ASSERT_TRUE(p.Push("\xad" "b\xc3"));
  p.ReaderDone();
  p.Finish(std::nullopt);
  auto out = Drain(p);
  std::vector<std::string> data;
  for (auto& o : out) data.push_back(o.data);
  EXPECT_EQ(data, (std::vector<std::string>{"a", "\xe4\xb8\xad" "b", "\xc3"}));
}

TEST(OutputPump, FlowControlPausesAboveHighWaterAndResumesAtLowWater) {
  OutputPump p;
  p.SignalReady();
  p.EngageFlowControl();
  std::string chunk(32 * 1024, 'x');
  uint64_t pushed = 0;
  while (!p.ReadingPaused()) {
    ASSERT_TRUE(p.Push(chunk));
    pushed += chunk.size();
    ASSERT_LE(pushed, OutputPump::kHighWater + chunk.size());
  }
  EXPECT_GT(pushed, OutputPump::kHighWater);
  auto waiter = std::async(std::launch::async, [&] { return p.WaitReadable(); });
  EXPECT_EQ(waiter.wait_for(100ms), std::future_status::timeout) << "reader must wait while paused";
  p.AckOutput(pushed - OutputPump::kLowWater - 1);  // still above low water
  EXPECT_EQ(waiter.wait_for(50ms), std::future_status::timeout);
  p.AckOutput(1);
  ASSERT_EQ(waiter.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(waiter.get());

  // Releasing (the view went away) frees a paused reader, and no count is kept.
  while (!p.ReadingPaused()) ASSERT_TRUE(p.Push(chunk));
  p.ReleaseFlowControl();
  EXPECT_TRUE(p.WaitReadable());
  // Twice the high water once what waited was taken.
  while (p.Stream().ReceiveFor(0ms)) {
  }
  for (int i = 0; i < 16; ++i) ASSERT_TRUE(p.Push(chunk));
  EXPECT_FALSE(p.ReadingPaused());
  EXPECT_EQ(p.Unacknowledged(), 0u);
  p.Stop();
}

// The gate of a reader that never blocks: held by flow control or by a full backlog, it owes
// the waker one call once reading may go on, and says when the stream ended.
TEST(OutputPump, ReadGateHoldsAndTheWakerIsCalledOnceItOpens) {
  OutputPump p;
  std::atomic<int> wakes{0};
  p.SetReaderWaker([&] { ++wakes; });
  p.SignalReady();
  p.EngageFlowControl();
  EXPECT_EQ(p.ReadGate(), OutputPump::Gate::kOpen);
  ASSERT_TRUE(p.PushNow(std::string(OutputPump::kHighWater + 1, 'a')));
  EXPECT_EQ(p.ReadGate(), OutputPump::Gate::kHeld);
  EXPECT_EQ(wakes, 0);
  p.AckOutput(OutputPump::kHighWater + 1);
  EXPECT_EQ(wakes, 1);
  EXPECT_EQ(p.ReadGate(), OutputPump::Gate::kOpen);
  p.AckOutput(1);  // nobody was held: no call
  EXPECT_EQ(wakes, 1);

  // A backlog past the limit holds the gate (PushNow itself never waits); taking opens it.
  p.ReleaseFlowControl();
  std::string chunk(256 * 1024, 'b');
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(p.PushNow(chunk));
  EXPECT_EQ(p.ReadGate(), OutputPump::Gate::kHeld);
  while (p.Stream().ReceiveFor(0ms)) {
  }
  EXPECT_EQ(wakes, 2);
  EXPECT_EQ(p.ReadGate(), OutputPump::Gate::kOpen);
  p.Stop();
  EXPECT_EQ(p.ReadGate(), OutputPump::Gate::kEnded);
  EXPECT_FALSE(p.PushNow("late"));
}

TEST(OutputPump, StopWakesAPausedReaderAndAFullBacklog) {
  OutputPump p;  // never ready: the pending list fills up
  std::string chunk(64 * 1024, 'y');
  auto pusher = std::async(std::launch::async, [&] {
    for (;;) {
      if (!p.Push(chunk)) return true;
    }
  });
  EXPECT_EQ(pusher.wait_for(200ms), std::future_status::timeout) << "backlog must be bounded";
  p.Stop();
  ASSERT_EQ(pusher.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(Drain(p).size() <= OutputPump::kPendingLimit / chunk.size() + 1);

  OutputPump q;
  q.EngageFlowControl();
  std::string big(OutputPump::kHighWater + 1, 'z');
  ASSERT_TRUE(q.Push(big));
  auto waiter = std::async(std::launch::async, [&] { return q.WaitReadable(); });
  EXPECT_EQ(waiter.wait_for(50ms), std::future_status::timeout);
  q.Stop();
  ASSERT_EQ(waiter.wait_for(5s), std::future_status::ready);
  EXPECT_FALSE(waiter.get());
}

}  // namespace
}  // namespace terminal
