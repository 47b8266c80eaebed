#pragma once
// Splits a byte stream into lines as the bytes arrive: a line ends at "\n", and a "\r" just
// before it is dropped. A line (its end excluded) longer than the limit is an error, found
// as soon as the limit is passed, without waiting for its end.
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace ai {

class LineSplitter {
 public:
  // Return false to stop: nothing more is split.
  using LineFn = std::function<bool(std::string_view line)>;
  enum class Status { kMore, kStopped, kTooLong };

  explicit LineSplitter(size_t max_line_bytes) : max_(max_line_bytes) {}

  // Hands every complete line of bytes (with what was kept from before) to fn.
  Status Feed(std::string_view bytes, const LineFn& fn);
  // At the end of the stream: the unterminated rest, if any, as a last line.
  Status Finish(const LineFn& fn);

 private:
  size_t max_;
  std::string partial_;  // the bytes of a line whose end has not come yet
  bool stopped_ = false;
};

}  // namespace ai
