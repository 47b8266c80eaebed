/*
 * Sends chat-completion requests over libcurl and returns either one whole answer or a streamed
 * one assembled from event-stream deltas. Both ChatCompletion and ChatCompletionStream build the
 * JSON with RequestBody, then call Perform with a fresh Transfer. Perform drives one easy handle
 * through its own multi handle, so that the end of a context can wake the poll. libcurl's write
 * callback feeds Transfer::OnBytes: a stream with status 200 is split into lines by LineSplitter
 * and read through ReadStreamLine, while any other reply keeps a bounded copy of the body. Perform
 * turns the transfer's flags and curl's result into errors, with the API key masked, and the
 * callers judge the status and the body.
 */
#include "ai/chat_client.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <memory>
#include <mutex>

#include "ai/line_splitter.h"
#include "core/json_bounded.h"
#include "core/secret.h"

namespace ai {

using json = nlohmann::json;

// nlohmann finds these by argument-dependent lookup. from_json uses at(), so it throws when role
// or content is missing.
void to_json(json& j, const Message& m) { j = json{{"role", m.role}, {"content", m.content}}; }
void from_json(const json& j, Message& m) {
  m.role = j.at("role").get<std::string>();
  m.content = j.at("content").get<std::string>();
}

namespace {

constexpr std::string_view kTruncMark = "...(已截断)";
constexpr std::string_view kKeyMask = "****";

// curl_global_init must run before any handle is made and is not thread-safe, so call_once guards
// it across every Client.
void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// A header list whose texts are wiped before they are freed (one carries the key).
struct HeaderList {
  curl_slist* list = nullptr;
  // curl_slist_append stores its own copy of each string, so that copy, including the bearer
  // token, is wiped in place before the list is freed.
  ~HeaderList() {
    for (curl_slist* p = list; p; p = p->next) {
      if (p->data) core::SecureWipe(p->data, std::char_traits<char>::length(p->data));
    }
    curl_slist_free_all(list);
  }
  // When the append fails, libcurl returns null and leaves the old list intact, so `list` is kept
  // and the destructor still frees it.
  bool Add(const char* h) {
    curl_slist* n = curl_slist_append(list, h);
    if (!n) return false;
    list = n;
    return true;
  }
};

// The multi handle a context's end wakes. The callback may run on any thread while the
// request thread tears the handle down; mu guards multi across both.
struct Waker {
  std::mutex mu;  // guards multi (null once the transfer is being torn down)
  CURLM* multi = nullptr;
  // curl_multi_wakeup makes a curl_multi_poll that is blocked in Perform return early.
  void Wake() {
    std::lock_guard lk(mu);
    if (multi) curl_multi_wakeup(multi);
  }
  // Drop runs before the multi handle is freed, so a late Wake finds null and does nothing.
  void Drop() {
    std::lock_guard lk(mu);
    multi = nullptr;
  }
};

}  // namespace

// Anything that is not a usable content delta gives an empty StreamLine rather than an error.
// Example: `data: {"choices":[{"delta":{"content":"Hi"}}]}` gives fragment "Hi", and `data:
// [DONE]` sets done. The prefix must be exactly "data: " with one space.
StreamLine ReadStreamLine(std::string_view line) {
  constexpr std::string_view kData = "data: ";
  StreamLine out;
  if (line.substr(0, kData.size()) != kData) return out;  // comments, event:, blanks
  std::string_view payload = line.substr(kData.size());
  if (payload == "[DONE]") {
    out.done = true;
    return out;
  }
  auto chunk = core::ParseJson(payload);
  if (!chunk || !chunk->is_object()) return out;
  auto it = chunk->find("choices");
  if (it == chunk->end() || !it->is_array() || it->empty()) return out;
  const json& first = (*it)[0];
  if (!first.is_object()) return out;
  auto d = first.find("delta");
  if (d == first.end() || !d->is_object()) return out;
  auto c = d->find("content");
  if (c == d->end() || !c->is_string()) return out;
  out.fragment = c->get<std::string>();
  return out;
}

// The state of one request, filled by libcurl's callbacks on the calling thread.
struct Client::Transfer {
  CURL* easy = nullptr;
  bool stream = false;
  long status = 0;  // known once the first body byte arrives
  // Plain replies and error bodies: the kept bytes, and the body's whole length.
  std::string body;
  // Counts every body byte, even those beyond body_limit, so QuoteBody can tell that the kept copy
  // was cut.
  size_t body_total = 0;
  size_t body_limit = 0;
  bool body_too_large = false;
  // Streams with status 200.
  std::unique_ptr<LineSplitter> lines;
  std::string text;
  size_t text_limit = 0;
  // Points at the caller's function, which lives for the whole Perform call.
  const DeltaFn* on_delta = nullptr;
  bool done = false;  // "[DONE]" came
  bool line_too_long = false;
  bool text_too_large = false;
  size_t max_line = 0;

  // Handles one line of an event stream; false stops the reading.
  bool OnLine(std::string_view line) {
    StreamLine l = ReadStreamLine(line);
    if (l.done) {
      done = true;
      return false;
    }
    const std::string& frag = l.fragment;
    if (frag.empty()) return true;
    // The bound is checked before appending. Example: with a limit of 10, 8 bytes held and a
    // 3-byte fragment, reading stops and the fragment reaches neither text nor on_delta.
    if (text.size() + frag.size() > text_limit) {
      text_too_large = true;
      return false;
    }
    text += frag;
    if (on_delta && *on_delta) (*on_delta)(frag);
    return true;
  }

  size_t OnBytes(const char* p, size_t n) {
    // The status is read lazily at the first body bytes, so it stays 0 if no body arrives.
    if (status == 0) curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    // Only a stream with status 200 is split into lines; a stream's error reply goes to the body
    // path so it can be quoted.
    if (stream && status == 200) {
      if (!lines) lines = std::make_unique<LineSplitter>(max_line);
      auto st =
          lines->Feed(std::string_view(p, n), [this](std::string_view l) { return OnLine(l); });
      if (st == LineSplitter::Status::kTooLong) {
        line_too_long = true;
        // Returning fewer bytes than were given makes libcurl abort the transfer with
        // CURLE_WRITE_ERROR.
        return 0;
      }
      if (st == LineSplitter::Status::kStopped) return 0;  // End: "[DONE]" or a bound
      return n;
    }
    body_total += n;
    // Keeps at most body_limit bytes. Example: with a limit of 100 and 60 held, 70 new bytes
    // append 40 and body_total becomes 130.
    if (body.size() < body_limit) body.append(p, std::min(n, body_limit - body.size()));
    // Only a 200 reply aborts when too large; an error reply keeps being counted so its full
    // length is known.
    if (body_total > body_limit && status == 200) {
      body_too_large = true;  // a plain answer must be whole to be parsed
      return 0;
    }
    return n;
  }

  static size_t Write(char* p, size_t size, size_t n, void* self) {
    return static_cast<Transfer*>(self)->OnBytes(p, size * n);
  }
};

Client::Client() : Client(Options{}) {}
Client::Client(Options opts) : opts_(opts) { GlobalInit(); }

// Fields always come in the order model, messages, then temperature and max_tokens only when
// non-zero, so a temperature of exactly 0 is omitted. Example:
// `{"model":"m","messages":[{"role":"user","content":"hi"}],"stream":true}`.
std::string Client::RequestBody(const RequestConfig& cfg, const std::vector<Message>& messages,
                                bool stream) {
  // nlohmann's objects sort their keys; the fields are written in their fixed order by hand.
  std::string out = "{\"model\":" + core::DumpJson(cfg.model) + ",\"messages\":[";
  for (size_t i = 0; i < messages.size(); ++i) {
    if (i) out += ',';
    out += "{\"role\":" + core::DumpJson(messages[i].role) +
           ",\"content\":" + core::DumpJson(messages[i].content) + "}";
  }
  out += ']';
  if (cfg.temperature != 0) out += ",\"temperature\":" + core::DumpJson(cfg.temperature);
  if (cfg.max_tokens != 0) out += ",\"max_tokens\":" + std::to_string(cfg.max_tokens);
  if (stream) out += ",\"stream\":true";
  out += '}';
  return out;
}

// Each search resumes after the inserted mask. Example: key "abc" turns "k=abc abc" into "k=****
// ****". An empty key returns the text unchanged.
std::string Client::MaskKey(std::string_view text, std::string_view key) {
  std::string out(text);
  if (key.empty()) return out;
  for (size_t at = out.find(key); at != std::string::npos; at = out.find(key, at)) {
    out.replace(at, key.size(), kKeyMask);
    at += kKeyMask.size();
  }
  return out;
}

// Masking happens before cutting, so a key that crosses the cut is never half shown. The mark is
// added when either the original body or the masked text exceeds kMaxQuotedBody.
std::string Client::QuoteBody(std::string_view body, size_t total_bytes, std::string_view key) {
  std::string masked = MaskKey(core::Utf8Sanitize(body), key);
  if (total_bytes <= kMaxQuotedBody && masked.size() <= kMaxQuotedBody) return masked;
  std::string out(core::Utf8CutPrefix(masked, kMaxQuotedBody));
  out += kTruncMark;
  return out;
}

core::Result<int> Client::Perform(const core::Context& ctx, const RequestConfig& cfg,
                                  const std::string& body, bool stream, Transfer& t) const {
  // Checked first so that a context that has already ended sends nothing.
  if (ctx.Done()) return core::Fail(ctx.Err());  // End: cancelled before anything was sent
  // These are destroyed in reverse order, so the multi handle is cleaned up before the easy one;
  // the easy handle is removed from it further down.
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> easy(curl_easy_init(), curl_easy_cleanup);
  std::unique_ptr<CURLM, decltype(&curl_multi_cleanup)> multi(curl_multi_init(),
                                                              curl_multi_cleanup);
  if (!easy || !multi) return core::Fail("初始化 HTTP 客户端失败");
  t.easy = easy.get();
  t.stream = stream;
  t.body_limit = opts_.max_body_bytes;
  t.text_limit = opts_.max_stream_text_bytes;
  t.max_line = opts_.max_line_bytes;

  const std::string url = cfg.base_url + "/v1/chat/completions";
  HeaderList headers;
  bool ok = headers.Add("Content-Type: application/json");
  if (stream) ok = ok && headers.Add("Accept: text/event-stream");
  if (!cfg.api_key.empty()) {
    // The SecretString holds the header text; curl copies it into the list, which HeaderList
    // wipes.
    core::SecretString auth(std::string("Authorization: Bearer ") + cfg.api_key);
    ok = ok && headers.Add(auth.c_str());
  }
  ok = ok && headers.Add("Expect:");  // no 100-continue round trip before the body
  if (!ok) return core::Fail("初始化 HTTP 客户端失败");

  // libcurl writes a message here on failure; a zero first byte means there is none.
  char errbuf[CURL_ERROR_SIZE] = {0};
  CURL* e = easy.get();
  curl_easy_setopt(e, CURLOPT_URL, url.c_str());
  curl_easy_setopt(e, CURLOPT_POST, 1L);
  // CURLOPT_POSTFIELDS does not copy the data, so `body` must outlive the transfer; it is the
  // caller's string, alive for the whole call.
  curl_easy_setopt(e, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers.list);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Transfer::Write);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(opts_.total_timeout.count()));
  // Stops libcurl from using signals, which matters in a multithreaded process.
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  // Redirects are not followed, so a 3xx comes back as the status.
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(e, CURLOPT_TCP_NODELAY, 1L);
  // Proxies: libcurl reads http_proxy, https_proxy, all_proxy and no_proxy by default.
  curl_multi_add_handle(multi.get(), e);

  // The callback holds its own reference to the waker, so it stays valid even if the context fires
  // after this frame ends.
  auto waker = std::make_shared<Waker>();
  waker->multi = multi.get();
  uint64_t cb = ctx.OnDone([waker] { waker->Wake(); });

  CURLcode result = CURLE_OK;
  bool finished = false;
  // Each turn performs, drains finished messages, then polls for up to 1000 ms or until woken.
  // Checking ctx before and after the poll ends the loop within one poll of cancellation.
  while (!finished) {
    int running = 0;
    CURLMcode mc = curl_multi_perform(multi.get(), &running);
    if (mc != CURLM_OK) {
      // A multi-handle error is reported as a generic CURLE_FAILED_INIT.
      result = CURLE_FAILED_INIT;
      break;
    }
    int queued = 0;
    while (CURLMsg* m = curl_multi_info_read(multi.get(), &queued)) {
      if (m->msg == CURLMSG_DONE) {
        result = m->data.result;
        finished = true;
      }
    }
    if (finished || running == 0) break;
    if (ctx.Done()) break;
    curl_multi_poll(multi.get(), nullptr, 0, 1000, nullptr);
    if (ctx.Done()) break;
  }
  // The waker is cleared and the callback removed before the handles go, so no Wake can touch a
  // freed multi handle.
  waker->Drop();
  ctx.RemoveCallback(cb);
  curl_multi_remove_handle(multi.get(), e);
  // Read again here because the status is still 0 when no body bytes arrived.
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &t.status);

  const bool reading_stream = stream && t.status == 200;
  // Cancellation takes precedence over every other outcome below.
  if (!finished && ctx.Done()) {
    // End: the caller's context ended; the connection is dropped with the handle.
    if (reading_stream) return core::FailWrap("读取流式响应失败", ctx.Err());
    return core::Fail(ctx.Err());
  }
  // The bound flags are checked before curl's result, since aborting on a bound shows up as a
  // write error.
  if (t.line_too_long) {
    return core::FailWrap("读取流式响应失败",
                          core::Error(fmt::format("单行超过 {} 字节上限", opts_.max_line_bytes)));
  }
  if (t.text_too_large) {
    return core::FailWrap(
        "读取流式响应失败",
        core::Error(fmt::format("回答超过 {} 字节上限", opts_.max_stream_text_bytes)));
  }
  if (t.body_too_large) {
    return core::Fail(fmt::format("读取响应失败: 响应超过 {} 字节上限", opts_.max_body_bytes));
  }
  // [DONE] also aborts through OnLine returning false, and that write error counts as success.
  if (result == CURLE_WRITE_ERROR && t.done) result = CURLE_OK;  // End: "[DONE]" stopped it
  if (result != CURLE_OK) {
    std::string why = errbuf[0] ? std::string(errbuf) : curl_easy_strerror(result);
    if (result == CURLE_OPERATION_TIMEDOUT) {
      why = fmt::format("请求超时（{}s）: {}", opts_.total_timeout.count() / 1000, why);
    }
    // Sanitized and masked in the same way as quoted bodies.
    core::Error err(MaskKey(core::Utf8Sanitize(why), cfg.api_key));
    // End: transport failure. Before a reply it is returned as it is; once a stream is being
    // read it is a read failure.
    if (reading_stream) return core::FailWrap("读取流式响应失败", std::move(err));
    // A non-stream with a known status failed while reading its reply; with no status, the
    // transport error is returned as it is.
    if (t.status != 0 && !stream) return core::FailWrap("读取响应失败", std::move(err));
    return core::Fail(std::move(err));
  }
  if (reading_stream && t.lines && !t.done) {
    // A stream that ended without [DONE] may hold a last line with no newline; Finish passes it to
    // OnLine.
    auto st = t.lines->Finish([&t](std::string_view l) { return t.OnLine(l); });
    if (st == LineSplitter::Status::kTooLong || t.text_too_large) {
      return core::FailWrap("读取流式响应失败", core::Error("单行或回答超过上限"));
    }
  }
  // A non-200 status is still a success here; the callers decide what it means.
  return static_cast<int>(t.status);
}

core::Result<AIResponse> Client::ChatCompletion(const core::Context& ctx, const RequestConfig& cfg,
                                                const std::vector<Message>& messages) const {
  Transfer t;
  auto status = Perform(ctx, cfg, RequestBody(cfg, messages, false), false, t);
  if (!status) return std::unexpected(status.error());
  // A refused request quotes the kept error body, masked and bounded.
  if (*status != 200) {
    // End: the service refused.
    return core::Fail(fmt::format("API 返回错误 (HTTP {})\n{}", *status,
                                  QuoteBody(t.body, t.body_total, cfg.api_key)));
  }
  auto parsed = core::ParseJson(t.body);
  // The parse error is masked in case the key appears in its text.
  if (!parsed) return core::Fail(core::Error(MaskKey(parsed.error().Message(), cfg.api_key)));
  const json& j = *parsed;
  const json* choices = j.is_object() && j.contains("choices") ? &j["choices"] : nullptr;
  if (!choices || !choices->is_array() || choices->empty()) {
    return core::Fail(fmt::format("AI 响应为空 (HTTP {})\n{}", *status,
                                  QuoteBody(t.body, t.body_total, cfg.api_key)));
  }
  AIResponse out;
  const json& first = (*choices)[0];
  // An answer without a string message.content still succeeds, with empty text.
  if (first.is_object() && first.contains("message") && first["message"].is_object()) {
    const json& msg = first["message"];
    if (msg.contains("content") && msg["content"].is_string()) {
      out.text = msg["content"].get<std::string>();
    }
  }
  return out;
}

core::Result<AIResponse> Client::ChatCompletionStream(const core::Context& ctx,
                                                      const RequestConfig& cfg,
                                                      const std::vector<Message>& messages,
                                                      const DeltaFn& on_delta) const {
  Transfer t;
  // The callback gets each fragment as it arrives, while t.text accumulates the whole answer.
  t.on_delta = &on_delta;
  auto status = Perform(ctx, cfg, RequestBody(cfg, messages, true), true, t);
  if (!status) return std::unexpected(status.error());
  if (*status != 200) {
    return core::Fail(fmt::format("API 返回错误 (HTTP {})\n{}", *status,
                                  QuoteBody(t.body, t.body_total, cfg.api_key)));
  }
  // A stream that produced no text is an error, even if [DONE] came.
  if (t.text.empty()) {
    return core::Fail(fmt::format("AI 响应为空 (HTTP {})\n流式响应未返回任何内容", *status));
  }
  return AIResponse{std::move(t.text)};
}

}  // namespace ai
