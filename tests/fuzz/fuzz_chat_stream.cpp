// What the model service sends back: the event stream of a streamed answer, cut into lines
// by ai::LineSplitter and read line by line by ai::ReadStreamLine, as the chat client does;
// and an error body quoted with the key masked (ai::Client::QuoteBody).
// The first byte of an input picks how the stream is cut into reads; the rest is the body.
// Properties: nothing throws; the lines do not depend on how the body was cut into reads
// (same lines, same end, a line over the bound found either way), each line is the text
// between two line ends without its "\r" and keeps to the bound; the fragments are non-empty
// UTF-8, their sum keeps to the text bound, and nothing is read after "[DONE]"; a quoted body
// is UTF-8, short, and never shows the key.
#include <algorithm>
#include <string>
#include <vector>

#include "ai/chat_client.h"
#include "ai/line_splitter.h"
#include "fuzz_target.h"

namespace {

constexpr size_t kMaxLine = 256;
constexpr size_t kMaxText = 1024;

struct Run {
  std::vector<std::string> lines;
  std::vector<std::string> fragments;
  size_t text = 0;
  bool done = false, too_long = false, text_too_large = false;
};

// Feeds body in reads of the given sizes (cycled; 0: the whole body at once), then ends it.
Run Decode(std::string_view body, const std::vector<size_t>& sizes) {
  Run run;
  ai::LineSplitter split(kMaxLine);
  auto on_line = [&](std::string_view line) {
    FUZZ_CHECK(!run.done && !run.text_too_large, "no line after the end");
    run.lines.emplace_back(line);
    ai::StreamLine l = ai::ReadStreamLine(line);
    if (l.done) {
      run.done = true;
      return false;
    }
    if (l.fragment.empty()) return true;
    if (run.text + l.fragment.size() > kMaxText) {
      run.text_too_large = true;
      return false;
    }
    run.text += l.fragment.size();
    run.fragments.push_back(std::move(l.fragment));
    return true;
  };
  ai::LineSplitter::Status st = ai::LineSplitter::Status::kMore;
  size_t k = 0;
  while (!body.empty() && st == ai::LineSplitter::Status::kMore) {
    size_t n = sizes[k++ % sizes.size()];
    n = n == 0 ? body.size() : std::min(n, body.size());
    st = split.Feed(body.substr(0, n), on_line);
    body.remove_prefix(n);
  }
  if (st == ai::LineSplitter::Status::kMore) st = split.Finish(on_line);
  run.too_long = st == ai::LineSplitter::Status::kTooLong;
  if (run.done || run.text_too_large) {
    FUZZ_CHECK(st == ai::LineSplitter::Status::kStopped, "a stop is kept");
    FUZZ_CHECK(split.Feed("data: x\n", on_line) == ai::LineSplitter::Status::kStopped,
               "a stopped splitter stays stopped");
  }
  return run;
}

// The lines of body as written down plainly: split at "\n", one "\r" before it dropped.
std::vector<std::string> PlainLines(std::string_view body) {
  std::vector<std::string> out;
  while (!body.empty()) {
    size_t nl = body.find('\n');
    std::string_view line = body.substr(0, nl);
    body.remove_prefix(nl == std::string_view::npos ? body.size() : nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.emplace_back(line);
  }
  return out;
}

void CheckStream(std::string_view body, unsigned char pick) {
  const Run whole = Decode(body, {0});
  std::vector<size_t> sizes = {1u + pick % 7u, 1u + pick / 7u % 5u, 1u + pick % 3u};
  if (pick & 0x80) sizes = {1};
  const Run cut = Decode(body, sizes);
  FUZZ_CHECK(whole.lines == cut.lines, "the same lines however the body was cut");
  FUZZ_CHECK(whole.too_long == cut.too_long, "an over-long line is found however it was cut");
  FUZZ_CHECK(whole.fragments == cut.fragments && whole.done == cut.done, "the same fragments");

  const std::vector<std::string> plain = PlainLines(body);
  for (size_t i = 0; i < whole.lines.size(); ++i) {
    FUZZ_CHECK(i < plain.size() && whole.lines[i] == plain[i], "a line is the text between ends");
    FUZZ_CHECK(whole.lines[i].size() <= kMaxLine, "line bound");
  }
  if (!whole.too_long && !whole.done && !whole.text_too_large) {
    FUZZ_CHECK(whole.lines.size() == plain.size(), "every line is read");
  }
  if (whole.too_long) {
    const bool some_long = std::any_of(plain.begin(), plain.end(),
                                       [](const std::string& l) { return l.size() > kMaxLine; });
    FUZZ_CHECK(some_long, "only a line over the bound is refused");
  }
  size_t text = 0;
  for (const auto& f : whole.fragments) {
    FUZZ_CHECK(!f.empty() && fuzz::ValidUtf8(f), "fragments are non-empty UTF-8");
    text += f.size();
  }
  FUZZ_CHECK(text <= kMaxText, "text bound");
}

bool IsKeyChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_';
}

// The body of an error answer, quoted with the key masked. The key is the first run of
// key characters of 4 to 64 bytes in the body.
void CheckQuote(std::string_view body) {
  std::string_view key;
  for (size_t i = 0; i < body.size() && key.empty();) {
    size_t j = i;
    while (j < body.size() && IsKeyChar(body[j])) ++j;
    if (j - i >= 4) key = body.substr(i, std::min<size_t>(j - i, 64));
    i = j + 1;
  }
  for (size_t total : {body.size(), body.size() + 5000}) {
    std::string q = ai::Client::QuoteBody(body, total, key);
    FUZZ_CHECK(fuzz::ValidUtf8(q), "a quoted body is UTF-8");
    FUZZ_CHECK(q.size() <= ai::Client::kMaxQuotedBody + 32, "a quoted body is short");
    if (!key.empty()) FUZZ_CHECK(q.find(key) == std::string::npos, "the key never shows");
  }
}

}  // namespace

void FuzzOne(std::string_view data) {
  if (data.empty()) return;
  try {
    CheckStream(data.substr(1), static_cast<unsigned char>(data[0]));
    CheckQuote(data.substr(1));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "exception: %s\n", e.what());
    FUZZ_CHECK(false, "nothing throws");
  }
}
