/*
 * Serves MCP as JSON-RPC 2.0 over HTTP, one message per POST. Handle checks the headers and the
 * message, creates a session for initialize, and passes other requests from a known session to
 * HandleRequest. StartCall runs each tool call as a task in calls_ and registers it in its session
 * under the dumped request id, so DELETE, eviction or a cancel notification can cancel its
 * context. A long_running tool answers at once with an SSE stream that carries heartbeat-driven
 * progress and then the result; other tools answer when done. mu_ guards the sessions and the call
 * count, and beat_mu_ guards the heartbeat.
 */
#include "mcp/endpoint.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cctype>

#include "bridge/sse_stream.h"
#include "core/json_bounded.h"
#include "core/logger.h"
#include "core/uuid.h"

namespace mcp {

namespace {

using json = nlohmann::json;
using bridge::HttpRequest;
using bridge::HttpResponse;

// These are the standard JSON-RPC error codes. kServerBusy comes from the range left to servers
// and is sent when max_calls calls are already running.
constexpr int kParseError = -32700;
constexpr int kInvalidRequest = -32600;
constexpr int kMethodNotFound = -32601;
constexpr int kInvalidParams = -32602;
constexpr int kServerBusy = -32000;

// The backlog given to each long call's SSE stream, 16 MiB.
constexpr size_t kStreamBacklog = 16 * 1024 * 1024;

std::string LowerCopy(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = char(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The media type of a Content-Type value, lower case, without parameters.
std::string MediaType(std::string_view v) {
  v = v.substr(0, v.find(';'));
  while (!v.empty() && std::isspace(static_cast<unsigned char>(v.front()))) v.remove_prefix(1);
  while (!v.empty() && std::isspace(static_cast<unsigned char>(v.back()))) v.remove_suffix(1);
  return LowerCopy(v);
}

// Accept lists both answer forms ("*/*" and "application/*" style ranges count).
bool AcceptsBoth(std::string_view accept) {
  bool json_ok = false, sse_ok = false;
  std::string a = LowerCopy(accept);
  size_t pos = 0;
  while (pos <= a.size()) {
    size_t end = a.find(',', pos);
    if (end == std::string::npos) end = a.size();
    std::string t = MediaType(std::string_view(a).substr(pos, end - pos));
    json_ok = json_ok || t == "application/json" || t == "application/*" || t == "*/*";
    sse_ok = sse_ok || t == "text/event-stream" || t == "text/*" || t == "*/*";
    pos = end + 1;
  }
  return json_ok && sse_ok;
}

bool Supported(std::string_view v) {
  for (const char* s : kSupportedProtocols) {
    if (v == s) return true;
  }
  return false;
}

json RpcError(const json& id, int code, std::string message) {
  return json{
      {"jsonrpc", "2.0"}, {"id", id}, {"error", {{"code", code}, {"message", std::move(message)}}}};
}

json RpcResult(const json& id, json result) {
  return json{{"jsonrpc", "2.0"}, {"id", id}, {"result", std::move(result)}};
}

HttpResponse JsonAnswer(unsigned status, const json& body) {
  return HttpResponse::Json(status, core::DumpJson(body));
}

std::shared_ptr<const std::string> SseMessage(const json& msg) {
  return std::make_shared<const std::string>("event: message\ndata: " + core::DumpJson(msg) +
                                             "\n\n");
}

json ToolResultJson(const ToolResult& r) {
  json out = {{"content", json::array({json{{"type", "text"}, {"text", r.text}}})}};
  if (!r.structured.is_null()) out["structuredContent"] = r.structured;
  if (r.is_error) out["isError"] = true;
  return out;
}

}  // namespace

// Shared by the task running the tool, its session's call map, the heartbeat and the progress
// callback. Every kind of cancellation reaches the call through ctx.
struct Endpoint::Call {
  core::Context ctx = core::Context::Background();
  std::shared_ptr<bridge::SseStream> stream;  // long calls only
  json progress_token;                        // null: the client asked for no progress
  std::mutex mu;                              // guards phase and progress
  std::string phase = "running";
  int64_t progress = 0;

  // One notifications/progress on the call's stream.
  void SendProgress() {
    // Sends nothing unless the call is streamed and has a token. The counter rises by one under mu
    // on each send, so the heartbeat and the tool's own progress together produce strictly
    // increasing numbers. The send itself happens outside the lock.
    if (!stream || progress_token.is_null()) return;
    json params;
    {
      std::lock_guard lk(mu);
      params = {{"progressToken", progress_token}, {"progress", ++progress}, {"message", phase}};
    }
    stream->Send(SseMessage(
        json{{"jsonrpc", "2.0"}, {"method", "notifications/progress"}, {"params", params}}));
  }
};

std::string NegotiateProtocol(const std::string& requested) {
  // A version the client asks for but that is not supported gets kLatestProtocol instead of a
  // refusal.
  return Supported(requested) ? requested : kLatestProtocol;
}

Endpoint::Endpoint(ServerIdentity identity, std::vector<Tool> tools, EndpointOptions options,
                   const core::Context& parent)
    : identity_(std::move(identity)),
      tools_(std::move(tools)),
      options_(options),
      lifetime_(core::Context::WithCancel(parent)) {}

Endpoint::~Endpoint() { Stop(); }

void Endpoint::Stop() {
  // Cancelling lifetime_ first makes ArmHeartbeat return early, so no timer can be set after this
  // one is taken. As in ArmHeartbeat, the timer is destroyed only after beat_mu_ is released, and
  // only then are the calls cancelled and joined.
  lifetime_.Cancel();  // no heartbeat is armed from here on
  std::unique_ptr<core::Timer> beat;
  {
    std::lock_guard lk(beat_mu_);
    beat = std::move(heartbeat_);
  }
  beat.reset();  // a heartbeat firing now has handed its beat to calls_
  calls_.CancelAndJoin();
}

size_t Endpoint::Sessions() {
  std::lock_guard lk(mu_);
  return sessions_.size();
}

void Endpoint::ArmHeartbeat() {
  std::unique_ptr<core::Timer> old;  // stopped after beat_mu_ is released
  std::lock_guard lk(beat_mu_);
  // beat_due_ keeps at most one beat pending, so further long calls starting meanwhile add no
  // timers. Only Beat clears beat_due_, so a timer replaced here has already fired.
  if (beat_due_ || lifetime_.Done()) return;
  old = std::move(heartbeat_);
  beat_due_ = true;
  heartbeat_ = std::make_unique<core::Timer>(lifetime_, options_.progress_every, [this] {
    // On the deadline thread: only hand the beat over.
    calls_.Spawn([this](const core::Context&) { Beat(); });
  });
}

// beat_due_ is cleared before collecting, so a call registered meanwhile arms a fresh beat instead
// of being missed. The calls are gathered under mu_ and sent to after it is released. The beat
// re-arms only while a streamed call with a token remains, so an idle endpoint holds no timer.
void Endpoint::Beat() {
  {
    std::lock_guard lk(beat_mu_);
    beat_due_ = false;  // a call starting from here arms the next beat itself
  }
  std::vector<std::shared_ptr<Call>> calls;
  {
    std::lock_guard lk(mu_);
    for (auto& [id, s] : sessions_) {
      for (auto& [key, c] : s.calls) {
        if (c->stream && !c->progress_token.is_null()) calls.push_back(c);
      }
    }
  }
  for (auto& c : calls) c->SendProgress();
  if (!calls.empty()) ArmHeartbeat();
}

bridge::RouteTable Endpoint::Routes() {
  // Adds a route for /.well-known/ paths that always answers 404. A catch-all route hands
  // everything else to Handle, with options_.max_body as its body limit.
  bridge::RouteTable t;
  t.Add(bridge::Route{"/.well-known/*",
                      {"GET", "HEAD", "POST", "OPTIONS"},
                      false,
                      0,
                      [](HttpRequest&&, bridge::Respond respond) {
                        respond(HttpResponse::Text(404, "not found"));
                      }});
  t.Add(bridge::Route{"*",
                      {"POST", "GET", "DELETE"},
                      true,
                      options_.max_body,
                      [this](HttpRequest&& req, bridge::Respond respond) {
                        Handle(std::move(req), std::move(respond));
                      }});
  return t;
}

// The checks run in a fixed order: method, protocol header, DELETE, Accept, Content-Type, JSON
// shape, id, then method name. initialize is the only request served without a session; every
// other message must name a known one.
void Endpoint::Handle(HttpRequest&& req, bridge::Respond respond) {
  const json null_id = nullptr;
  if (req.method == "GET") {  // [end] 1: no server-initiated stream is offered
    auto r = HttpResponse::Text(405, "method not allowed");
    r.headers.emplace_back("Allow", "POST, DELETE");
    return respond(std::move(r));
  }
  if (auto v = req.Header("mcp-protocol-version"); !v.empty() && !Supported(v)) {
    return respond(JsonAnswer(  // [end] 1
        400, RpcError(null_id, kInvalidRequest,
                      fmt::format("Bad Request: unsupported MCP-Protocol-Version {}",
                                  std::string(core::Utf8CutPrefix(v, 64))))));
  }
  // A longer header is looked up only by its first 128 bytes.
  std::string session_id(core::Utf8CutPrefix(req.Header("mcp-session-id"), 128));

  if (req.method == "DELETE") {
    if (session_id.empty()) {
      return respond(JsonAnswer(400, RpcError(null_id, kInvalidRequest,
                                              "Bad Request: Mcp-Session-Id header is required")));
    }
    // The session's calls are copied out and cancelled after mu_ is released. Their tasks run on
    // until they stop, and EndCall then finds the session gone.
    std::vector<std::shared_ptr<Call>> ending;
    bool found = false;
    {
      std::lock_guard lk(mu_);
      if (auto it = sessions_.find(session_id); it != sessions_.end()) {
        found = true;
        for (auto& [k, c] : it->second.calls) ending.push_back(c);
        sessions_.erase(it);
      }
    }
    for (auto& c : ending) c->ctx.Cancel();
    if (!found) {
      return respond(JsonAnswer(404, RpcError(null_id, kInvalidRequest, "Session not found")));
    }
    return respond(HttpResponse::Text(200, ""));  // [end] 4
  }

  if (!AcceptsBoth(req.Header("accept"))) {  // [end] 1
    return respond(
        JsonAnswer(406, RpcError(null_id, kInvalidRequest,
                                 "Not Acceptable: Client must accept both application/json and "
                                 "text/event-stream")));
  }
  if (MediaType(req.Header("content-type")) != "application/json") {  // [end] 1
    return respond(
        JsonAnswer(415, RpcError(null_id, kParseError,
                                 "Unsupported Media Type: Content-Type must be application/json")));
  }
  auto parsed = core::ParseJson(req.body);
  if (!parsed) {  // [end] 2
    return respond(JsonAnswer(
        400, RpcError(null_id, kParseError, "Parse error: " + parsed.error().Message())));
  }
  json& msg = *parsed;
  if (msg.is_array()) {
    return respond(JsonAnswer(
        400, RpcError(null_id, kInvalidRequest, "Invalid Request: batches are not supported")));
  }
  if (!msg.is_object() || msg.value("jsonrpc", json()) != "2.0") {
    return respond(JsonAnswer(
        400, RpcError(null_id, kInvalidRequest, "Invalid Request: not a JSON-RPC 2.0 message")));
  }
  auto method = msg.find("method");
  auto id = msg.find("id");
  bool has_id = id != msg.end();
  // A null id is refused here, as is a fractional number.
  if (has_id && !id->is_string() && !id->is_number_integer() && !id->is_number_unsigned()) {
    return respond(JsonAnswer(400, RpcError(null_id, kInvalidRequest,
                                            "Invalid Request: id must be a string or an integer")));
  }
  if (method == msg.end()) {
    // A message with an id and a result or error is a response from the client; it is accepted and
    // dropped.
    if (has_id && (msg.contains("result") || msg.contains("error"))) {
      return respond(HttpResponse::Text(202, ""));  // [end] 3: a response to nothing we asked
    }
    return respond(JsonAnswer(
        400, RpcError(has_id ? *id : null_id, kInvalidRequest, "Invalid Request: no method")));
  }
  if (!method->is_string()) {
    return respond(JsonAnswer(400, RpcError(has_id ? *id : null_id, kInvalidRequest,
                                            "Invalid Request: method must be a string")));
  }
  const std::string m = method->get<std::string>();

  if (m == "initialize" && has_id) {
    auto params = msg.find("params");
    if (params == msg.end() || !params->is_object() || !params->contains("protocolVersion") ||
        !(*params)["protocolVersion"].is_string()) {
      return respond(JsonAnswer(
          200, RpcError(*id, kInvalidParams, "Invalid params: protocolVersion is required")));
    }
    std::string version = NegotiateProtocol((*params)["protocolVersion"].get<std::string>());
    std::string sid = core::NewUuid();
    {
      std::lock_guard lk(mu_);
      // Evicts the least recently used sessions until there is room, cancelling their calls first.
      // Example: with max_sessions 2 and sessions last used 1 s and 5 s ago, the 5 s one goes.
      while (sessions_.size() >= options_.max_sessions) {
        auto oldest = sessions_.begin();
        for (auto it = sessions_.begin(); it != sessions_.end(); ++it) {
          if (it->second.last_used < oldest->second.last_used) oldest = it;
        }
        for (auto& [k, c] : oldest->second.calls) c->ctx.Cancel();
        sessions_.erase(oldest);
      }
      // The new session starts with the negotiated version and no calls. Its id reaches the client
      // only through the Mcp-Session-Id header.
      sessions_[sid] = Session{version, std::chrono::steady_clock::now(), {}};
    }
    json result = {
        {"protocolVersion", version},
        {"capabilities", {{"tools", {{"listChanged", false}}}}},
        {"serverInfo",
         {{"name", identity_.name}, {"title", identity_.title}, {"version", identity_.version}}},
        {"instructions", identity_.instructions}};
    auto r = JsonAnswer(200, RpcResult(*id, std::move(result)));
    r.headers.emplace_back("Mcp-Session-Id", sid);
    return respond(std::move(r));  // [end] 5
  }

  if (session_id.empty()) {  // [end] 4
    return respond(JsonAnswer(400, RpcError(has_id ? *id : null_id, kInvalidRequest,
                                            "Bad Request: Mcp-Session-Id header is required")));
  }
  {
    std::lock_guard lk(mu_);
    auto it = sessions_.find(session_id);
    if (it == sessions_.end()) {
      return respond(JsonAnswer(404, RpcError(has_id ? *id : null_id, kInvalidRequest,
                                              "Session not found")));  // [end] 4
    }
    // Every request that names the session refreshes last_used, which the eviction in initialize
    // compares.
    it->second.last_used = std::chrono::steady_clock::now();
  }

  if (!has_id) {  // a notification
    if (m == "notifications/cancelled") {
      auto params = msg.find("params");
      if (params != msg.end() && params->is_object() && params->contains("requestId")) {
        // The key is built the same way as in StartCall, so a requestId must match the id's JSON
        // form. A requestId of 7 finds the call with id 7, but not one with id "7".
        std::string key = core::DumpJson((*params)["requestId"]);
        std::shared_ptr<Call> c;
        {
          std::lock_guard lk(mu_);
          if (auto it = sessions_.find(session_id); it != sessions_.end()) {
            if (auto ci = it->second.calls.find(key); ci != it->second.calls.end()) c = ci->second;
          }
        }
        if (c) c->ctx.Cancel();
      }
    }
    // Any other notification is accepted and ignored.
    return respond(HttpResponse::Text(202, ""));  // [end] 3
  }
  HandleRequest(session_id, msg, std::move(respond));
}

void Endpoint::HandleRequest(const std::string& session_id, const json& msg,
                             bridge::Respond respond) {
  const json& id = msg["id"];
  const std::string m = msg["method"].get<std::string>();
  // An absent params becomes an empty object; StartCall checks its shape.
  json params = msg.value("params", json::object());
  if (m == "ping") return respond(JsonAnswer(200, RpcResult(id, json::object())));
  if (m == "tools/list") {
    json list = json::array();
    for (const auto& t : tools_) list.push_back(Describe(t));
    return respond(JsonAnswer(200, RpcResult(id, {{"tools", std::move(list)}})));  // [end] 5
  }
  if (m == "tools/call") return StartCall(session_id, id, params, std::move(respond));
  // An unknown method gets a JSON-RPC error inside an HTTP 200, as do the parameter errors in
  // StartCall.
  respond(JsonAnswer(200, RpcError(id, kMethodNotFound,
                                   fmt::format("Method not found: {}",
                                               std::string(core::Utf8CutPrefix(m, 128))))));
}

void Endpoint::StartCall(const std::string& session_id, const json& id, const json& params,
                         bridge::Respond respond) {
  if (!params.is_object() || !params.contains("name") || !params["name"].is_string()) {
    return respond(
        JsonAnswer(200, RpcError(id, kInvalidParams, "Invalid params: name must be a string")));
  }
  std::string name = params["name"].get<std::string>();
  const Tool* tool = nullptr;
  // The loop has no break, so if two tools share a name, the later one in tools_ is used.
  for (const auto& t : tools_) {
    if (t.name == name) tool = &t;
  }
  if (!tool) {
    return respond(JsonAnswer(
        200,
        RpcError(id, kInvalidParams,
                 fmt::format("Unknown tool: {}", std::string(core::Utf8CutPrefix(name, 128))))));
  }
  // Absent arguments become an empty object, while an explicit null is passed on to the tool as it
  // is.
  json args = params.value("arguments", json::object());
  if (!args.is_object() && !args.is_null()) {
    return respond(JsonAnswer(
        200, RpcError(id, kInvalidParams, "Invalid params: arguments must be an object")));
  }

  auto call = std::make_shared<Call>();
  call->ctx = core::Context::WithCancel(lifetime_);
  // Only a string or integer progressToken is kept. Anything else leaves it null, and the call
  // then gets no progress notifications.
  if (auto meta = params.find("_meta"); meta != params.end() && meta->is_object()) {
    if (auto t = meta->find("progressToken");
        t != meta->end() && (t->is_string() || t->is_number_integer() || t->is_number_unsigned())) {
      call->progress_token = *t;
    }
  }
  std::string key = core::DumpJson(id);
  {
    std::lock_guard lk(mu_);
    auto it = sessions_.find(session_id);
    if (it == sessions_.end()) {
      return respond(JsonAnswer(404, RpcError(id, kInvalidRequest, "Session not found")));
    }
    // The limit counts calls across all sessions. The count and the session's map change together
    // under mu_, and EndCall reverses both.
    if (running_calls_ >= options_.max_calls) {
      return respond(
          JsonAnswer(200, RpcError(id, kServerBusy, "Server busy: too many calls in progress")));
    }
    ++running_calls_;
    it->second.calls[key] = call;
  }
  // A long call answers the HTTP request now with its stream, so respond is not used again for it;
  // the result later goes out as a stream message.
  if (tool->long_running) {
    call->stream = std::make_shared<bridge::SseStream>(kStreamBacklog,
                                                       bridge::SseStream::Framing::kMessages, "");
    std::weak_ptr<Call> weak = call;
    // The call owns the stream, so a strong capture here would keep both alive; the callback holds
    // the call weakly instead.
    call->stream->OnClose([weak] {
      if (auto c = weak.lock()) c->ctx.Cancel();  // the client left: the call ends
    });
    HttpResponse r;
    r.stream = call->stream;
    respond(std::move(r));
  }

  calls_.Reap();
  auto run = [this, tool, call, id, args, session_id, key, respond](const core::Context&) mutable {
    ProgressFn progress = [call](std::string_view phase) {
      {
        std::lock_guard lk(call->mu);
        call->phase = std::string(phase);
      }
      call->SendProgress();
    };
    // Runs on the task's thread. A stream close, DELETE, eviction, a cancel notification and Stop
    // all cancel call->ctx.
    ToolResult r = CallTool(*tool, call->ctx, args, progress);
    json answer = RpcResult(id, ToolResultJson(r));
    // The call leaves the count and its session before the answer goes out. A client that sends
    // its next call on seeing this result is therefore not refused as busy because of this call.
    EndCall(session_id, key);
    if (call->stream) {
      call->stream->Send(SseMessage(answer));
      call->stream->Finish();  // [end] 6
    } else {
      respond(JsonAnswer(200, answer));  // [end] 5
    }
    // The call's context is cancelled once the answer is out, in every case.
    call->ctx.Cancel();
  };
  // Spawn fails once the group is stopped. The registration is then undone, and a stream already
  // handed to the client is closed.
  if (!calls_.Spawn(std::move(run))) {  // stopped
    call->ctx.Cancel();
    EndCall(session_id, key);
    if (call->stream) call->stream->Close();
    return;
  }
  // Only a streamed call with a token needs the heartbeat. ArmHeartbeat does nothing if a beat is
  // already pending.
  if (call->stream && !call->progress_token.is_null()) ArmHeartbeat();
}

void Endpoint::EndCall(const std::string& session_id, const std::string& key) {
  std::lock_guard lk(mu_);
  // Decremented even when the session is gone, because deleting or evicting a session leaves
  // running_calls_ untouched.
  --running_calls_;
  if (auto it = sessions_.find(session_id); it != sessions_.end()) it->second.calls.erase(key);
}

}  // namespace mcp
