#pragma once
// The chat-completions client: one POST to <base url>/v1/chat/completions, answered either
// whole (ChatCompletion) or as a server-sent event stream whose text fragments are handed to
// a callback as each line arrives (ChatCompletionStream).
//
// One Client serves the whole process. It has no mutable state: every request runs on its own
// libcurl handles on the calling thread, so concurrent requests never wait for each other.
// A request ends in one of these ways (each marked "End:" in the code):
//   - the reply was read (plain: whole body; stream: "[DONE]" or the body's normal end);
//   - the service answered with a status other than 200 (its body quoted in the error);
//   - the transport failed before or during the reply (resolve, connect, TLS, cut stream);
//   - the total time limit passed;
//   - the caller's context ended (the transfer is woken and dropped at once);
//   - the reply broke a bound (a stream line over 1 MiB, a body or answer too large).
//
// The API key goes out only in the Authorization header. It never appears in an error text:
// a service that echoes it back in its error body is quoted with the key masked.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"

namespace ai {

// One chat message.
struct Message {
  std::string role;  // "system", "user" or "assistant"
  std::string content;
};
void to_json(nlohmann::json& j, const Message& m);
void from_json(const nlohmann::json& j, Message& m);

// What a request reads of a model configuration. api_key is plain text here; empty sends no
// Authorization header.
struct RequestConfig {
  std::string base_url;
  std::string api_key;
  std::string model;
  double temperature = 0;  // left out of the body when 0
  int64_t max_tokens = 0;  // left out of the body when 0
};

struct AIResponse {
  std::string text;
};

// What one line of a chat-completions event stream carries: the end ("data: [DONE]"), or
// the text fragment of the first choice's delta (empty for every other line: comments,
// "event:", blanks, chunks without text, lines that are not JSON).
struct StreamLine {
  bool done = false;
  std::string fragment;
};
StreamLine ReadStreamLine(std::string_view line);

class Client {
 public:
  struct Options {
    // Connecting, sending, the headers and the whole body together.
    std::chrono::milliseconds total_timeout{std::chrono::seconds(300)};
    // One line of an event stream, its line end excluded.
    size_t max_line_bytes = 1u << 20;
    // A plain reply's body, and an error body kept for quoting.
    size_t max_body_bytes = 8u << 20;
    // The text a stream may accumulate.
    size_t max_stream_text_bytes = 16u << 20;
  };

  // Quoted error bodies are cut to this many bytes (on a character boundary).
  static constexpr size_t kMaxQuotedBody = 2000;

  Client();
  explicit Client(Options opts);

  core::Result<AIResponse> ChatCompletion(const core::Context& ctx, const RequestConfig& cfg,
                                          const std::vector<Message>& messages) const;

  // on_delta, when given, receives each non-empty fragment in order on the calling thread,
  // before the next line is read.
  using DeltaFn = std::function<void(std::string_view)>;
  core::Result<AIResponse> ChatCompletionStream(const core::Context& ctx, const RequestConfig& cfg,
                                                const std::vector<Message>& messages,
                                                const DeltaFn& on_delta) const;

  // The request body, fields in their fixed order.
  static std::string RequestBody(const RequestConfig& cfg, const std::vector<Message>& messages,
                                 bool stream);
  // The body quoted in an error: the key masked, cut to kMaxQuotedBody bytes with the
  // truncation mark when it was longer (total_bytes is the body's whole length).
  static std::string QuoteBody(std::string_view body, size_t total_bytes, std::string_view key);
  // text with every occurrence of key replaced by a mask.
  static std::string MaskKey(std::string_view text, std::string_view key);

 private:
  struct Transfer;
  core::Result<int> Perform(const core::Context& ctx, const RequestConfig& cfg,
                            const std::string& body, bool stream, Transfer& t) const;

  Options opts_;
};

}  // namespace ai
