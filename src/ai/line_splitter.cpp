/*
 * Splits incoming bytes into lines, keeping an unfinished tail in partial_ between Feed calls, and
 * Finish hands over that tail at the end of the stream. Once fn returns false the splitter stays
 * stopped, and later calls return kStopped.
 */
#include "ai/line_splitter.h"

namespace ai {

namespace {

std::string_view DropCr(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

}  // namespace

LineSplitter::Status LineSplitter::Feed(std::string_view bytes, const LineFn& fn) {
  if (stopped_) return Status::kStopped;
  while (!bytes.empty()) {
    size_t nl = bytes.find('\n');
    if (nl == std::string_view::npos) {
      // "\r" may still be followed by "\n": it counts against the limit only once a byte
      // after it shows it is part of the line.
      size_t keep = partial_.size() + bytes.size();
      // With max_ 4, a kept "abcd\r" of 5 bytes passes because its "\r" may come right before
      // "\n", but "abcde" fails at once; so partial_ never holds more than max_ + 1 bytes.
      if (keep > max_ + 1 || (keep == max_ + 1 && bytes.back() != '\r')) return Status::kTooLong;
      partial_.append(bytes);
      return Status::kMore;
    }
    std::string_view line;
    // A line lying wholly in this chunk is viewed in place, with no copy.
    if (partial_.empty()) {
      line = bytes.substr(0, nl);
    } else {
      partial_.append(bytes.substr(0, nl));
      line = partial_;
    }
    line = DropCr(line);
    if (line.size() > max_) return Status::kTooLong;
    bool go_on = fn(line);
    // partial_ is cleared only after fn has run, since line may view it.
    partial_.clear();
    bytes.remove_prefix(nl + 1);
    if (!go_on) {
      stopped_ = true;
      return Status::kStopped;
    }
  }
  return Status::kMore;
}

LineSplitter::Status LineSplitter::Finish(const LineFn& fn) {
  if (stopped_) return Status::kStopped;
  if (partial_.empty()) return Status::kMore;
  std::string_view line = DropCr(partial_);
  if (line.size() > max_) return Status::kTooLong;
  bool go_on = fn(line);
  partial_.clear();
  if (!go_on) stopped_ = true;
  return go_on ? Status::kMore : Status::kStopped;
}

}  // namespace ai
