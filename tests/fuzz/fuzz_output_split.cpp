// Where terminal output chunks end (terminal::Utf8IncompleteTail), driven the way the output
// pump drives it: each read is appended to the tail held back from the previous read, the
// incomplete sequence at the end is held back again, and the reader's end flushes the rest.
//
// Input: byte 0 gives the number of read sizes (1..8), the next bytes the sizes (1..64 each,
// used in turn), the rest is the output of the program.
// Properties: the chunks put together are exactly the output; no chunk is empty; at most
// three bytes are ever held back; no chunk ends inside a character that the next bytes
// complete (a lead byte followed, across the cut, by all the continuation bytes it needs).
#include <string>
#include <vector>

#include "fuzz_target.h"
#include "terminal/utf8.h"

namespace {

size_t SequenceLength(unsigned char lead) {  // 0: not a lead byte
  if (lead >= 0xC0 && lead < 0xE0) return 2;
  if (lead >= 0xE0 && lead < 0xF0) return 3;
  if (lead >= 0xF0 && lead < 0xF8) return 4;
  return 0;
}

bool IsContinuation(unsigned char b) { return (b & 0xC0) == 0x80; }

// Whether a cut before out[at] splits a character whose bytes all arrive.
bool SplitsCharacter(std::string_view out, size_t at) {
  for (size_t back = 1; back <= 3 && back <= at; ++back) {
    const auto b = static_cast<unsigned char>(out[at - back]);
    if (IsContinuation(b)) continue;
    const size_t need = SequenceLength(b);
    if (need <= back) return false;
    const size_t start = at - back;
    if (start + need > out.size()) return false;  // the character never completes
    for (size_t k = back; k < need; ++k) {
      if (!IsContinuation(static_cast<unsigned char>(out[start + k]))) return false;
    }
    return true;
  }
  return false;
}

}  // namespace

void FuzzOne(std::string_view data) {
  if (data.empty()) return;
  const size_t nsizes = static_cast<unsigned char>(data[0]) % 8 + 1;
  if (data.size() < 1 + nsizes) return;
  std::vector<size_t> sizes;
  for (size_t i = 0; i < nsizes; ++i)
    sizes.push_back(static_cast<unsigned char>(data[1 + i]) % 64 + 1);
  const std::string_view out = data.substr(1 + nsizes);

  std::vector<std::string> chunks;
  std::vector<size_t> ends;  // where each chunk ends in out
  std::string held;
  size_t pos = 0;
  for (size_t r = 0; pos < out.size(); ++r) {
    const std::string_view read = out.substr(pos, sizes[r % sizes.size()]);
    pos += read.size();
    std::string chunk = held + std::string(read);
    const size_t tail = terminal::Utf8IncompleteTail(chunk);
    FUZZ_CHECK(tail <= 3 && tail <= chunk.size(), "at most three bytes held back");
    held.assign(chunk, chunk.size() - tail, tail);
    chunk.resize(chunk.size() - tail);
    if (!chunk.empty()) {
      chunks.push_back(std::move(chunk));
      ends.push_back(pos - held.size());
    }
  }
  if (!held.empty()) chunks.push_back(held);  // the reader ended: flushed as it is

  std::string joined;
  for (const auto& c : chunks) {
    FUZZ_CHECK(!c.empty(), "no empty chunk");
    joined += c;
  }
  FUZZ_CHECK(joined == out, "chunks put together are the output");
  for (size_t end : ends) {
    FUZZ_CHECK(!SplitsCharacter(out, end), "no character split that the next bytes complete");
  }
}
