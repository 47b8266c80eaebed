#pragma once
// One server-sent event stream: filled by Send on any thread, drained in order by the
// connection that writes it. Back-pressure: a client whose unwritten backlog passes the
// limit is closed (it can reconnect); nothing is ever dropped from a stream that stays open.
//
// Framing:
//   kJsonArrayBatch: every item is one JSON value; what is queued when the writer comes round
//                    goes out as one message "data: [a,b,...]\n\n" (about 4 MiB at most).
//   kMessages:       every item is a whole SSE message, written as it stands.
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace bridge {

class SseStream {
 public:
  enum class Framing { kJsonArrayBatch, kMessages };

  SseStream(size_t max_backlog, Framing framing, std::string preamble = "retry: 1000\n\n");
  SseStream(const SseStream&) = delete;
  SseStream& operator=(const SseStream&) = delete;

  // Queues one item. False when the stream is closed, or when the item would pass the
  // backlog limit, in which case the stream closes.
  bool Send(std::shared_ptr<const std::string> item);
  // Ends the stream from either side. Repeated calls do nothing more.
  void Close();
  // Ends the stream once everything queued so far has been written (an answer that is
  // complete); later Sends are refused.
  void Finish();
  // Finish was called and nothing is left to write.
  bool Drained() const;
  bool Closed() const;
  // Runs fn once the stream has closed (at once when it already has).
  void OnClose(std::function<void()> fn);

  // Writer side. wake runs (outside the lock) when items arrive while the writer is idle and
  // when the stream closes.
  void BindWriter(std::function<void()> wake);
  // The next message to write; false when nothing is queued (the writer is idle until wake).
  bool Next(std::string& out);
  const std::string& Preamble() const { return preamble_; }

 private:
  const size_t max_backlog_;
  const Framing framing_;
  const std::string preamble_;

  mutable std::mutex mu_;  // guards everything below
  std::deque<std::shared_ptr<const std::string>> queue_;
  size_t queued_bytes_ = 0;
  bool closed_ = false;
  bool finishing_ = false;
  bool writer_idle_ = false;
  std::function<void()> wake_;
  std::vector<std::function<void()>> on_close_;
};

}  // namespace bridge
