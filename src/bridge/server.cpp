#include "bridge/server.h"

#include <fmt/format.h>
#include <openssl/crypto.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

#include "bridge/assets.h"
#include "bridge/call_codec.h"
#include "bridge/http_server.h"
#include "bridge/sse_stream.h"
#include "core/json_bounded.h"
#include "core/logger.h"
#include "core/task_group.h"
#include "core/uuid.h"

namespace bridge {

namespace {

constexpr const char* kSecurityHeaders =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; "
    "img-src 'self' data: blob:; font-src 'self' data:; connect-src 'self'; "
    "object-src 'none'; base-uri 'none'; frame-ancestors 'none'";

std::string HexToken() {
  std::string raw = core::RandomBytes(32);
  std::string out;
  for (unsigned char c : raw) out += fmt::format("{:02x}", c);
  OPENSSL_cleanse(raw.data(), raw.size());
  return out;
}

// Arguments may carry secrets (master passwords, keys, typed input): every string in them is
// overwritten once the call is done.
void WipeStrings(json& j) {
  if (j.is_string()) {
    auto& s = j.get_ref<std::string&>();
    OPENSSL_cleanse(s.data(), s.size());
  } else if (j.is_array() || j.is_object()) {
    for (auto& v : j) WipeStrings(v);
  }
}

std::string EncodeReply(const core::Result<json>& r) {
  // The result is written into the reply's text as it is, not copied into a reply object
  // first (at thousands of hosts the copy cost as much as the writing).
  if (r) return "{\"ok\":true,\"result\":" + core::DumpJson(*r) + "}";
  json reply{{"ok", false}, {"error", r.error().Message()}};
  if (auto code = r.error().Code(); !code.empty()) {
    reply["code"] = std::string(code);
    if (auto detail = r.error().DetailJson(); !detail.empty()) {
      if (auto d = core::ParseJson(detail)) reply["detail"] = std::move(*d);
    }
  }
  return core::DumpJson(reply);
}

// The running calls that carry an id, so that Bridge.Cancel can end them by it. Shared with
// the Bridge.Cancel handler, which the registry may keep after the server is gone.
struct CallTable {
  // A cancel may overtake its call (they travel on different connections): an id cancelled
  // before its call arrived is kept, the last this many, and that call starts ended.
  static constexpr size_t kMaxEarlyCancels = 64;

  std::mutex mu;  // guards by_id and early
  std::map<std::string, core::Context> by_id;
  std::deque<std::string> early;

  // False when the id is already taken by a running call.
  bool Add(const std::string& id, const core::Context& ctx) {
    bool cancelled_early = false;
    {
      std::lock_guard lk(mu);
      if (!by_id.emplace(id, ctx).second) return false;
      if (auto it = std::find(early.begin(), early.end(), id); it != early.end()) {
        early.erase(it);
        cancelled_early = true;
      }
    }
    if (cancelled_early) ctx.Cancel();
    return true;
  }
  void Remove(const std::string& id) {
    std::lock_guard lk(mu);
    by_id.erase(id);
  }
  // Ends the call running under id; false when none does (not arrived yet, or finished).
  bool Cancel(const std::string& id) {
    std::optional<core::Context> ctx;
    {
      std::lock_guard lk(mu);
      if (auto it = by_id.find(id); it != by_id.end()) {
        ctx = it->second;
      } else {
        early.push_back(id);
        if (early.size() > kMaxEarlyCancels) early.pop_front();
      }
    }
    if (!ctx) return false;
    ctx->Cancel();  // outside mu: ending a context runs its callbacks
    return true;
  }
};

}  // namespace

class Server::Impl {
 public:
  static_assert(kCancelCallMethod == "Bridge.Cancel");

  Impl(Registry& reg, ServerOptions opt)
      : registry(reg),
        options(std::move(opt)),
        calls(core::Context::WithCancel(core::Context::Background())),
        pool(calls, kMaxRunningCalls),
        table(std::make_shared<CallTable>()) {
    if (options.token.empty()) options.token = HexToken();
    // A second server on the same registry keeps the first one's table (a wiring mistake the
    // registry reports); the handler holds the table, never the server.
    registry.Add("Bridge.Cancel", [t = std::weak_ptr<CallTable>(table)](std::string id) {
      auto table = t.lock();
      return table ? table->Cancel(id) : false;
    });
  }

  // Calls may block (connecting, chatting), so each runs on a thread of its own; past this many
  // at once, later calls wait for one to finish.
  static constexpr size_t kMaxRunningCalls = 256;

  Registry& registry;
  ServerOptions options;
  // Every bound call runs under a child of this context; it ends when the server stops (the
  // application quits), so calls that wait on a peer or the user give up then.
  core::Context calls;
  core::TaskGroup pool;
  std::shared_ptr<CallTable> table;
  std::unique_ptr<HttpServer> http;

  std::mutex streams_mu;  // guards streams and on_streams_changed
  std::set<std::shared_ptr<SseStream>> streams;
  std::function<void(size_t)> on_streams_changed;

  RouteTable Routes();
  void HandleCall(HttpRequest&& req, Respond respond);
  void StartStream(Respond respond);
  void ServeAsset(const HttpRequest& req, Respond respond);
  void StreamsChanged();
};

RouteTable Server::Impl::Routes() {
  RouteTable t;
  t.Add(Route{
      "/bridge/call", {"POST"}, true, options.max_body, [this](HttpRequest&& req, Respond respond) {
        HandleCall(std::move(req), respond);
      }});
  t.Add(Route{"/bridge/events", {"GET"}, true, 0, [this](HttpRequest&&, Respond respond) {
                StartStream(respond);
              }});
  // The page itself loads without the token (a navigation cannot carry a header); the UI
  // files hold nothing secret, and the Host rule still keeps other sites out.
  t.Add(Route{"*", {"GET", "HEAD"}, false, 0, [this](HttpRequest&& req, Respond respond) {
                ServeAsset(req, respond);
              }});
  return t;
}

void Server::Impl::HandleCall(HttpRequest&& req, Respond respond) {
  auto decoded = DecodeCall(req.body);
  OPENSSL_cleanse(req.body.data(), req.body.size());
  if (!decoded) {
    return respond(HttpResponse::Json(200, EncodeReply(std::unexpected(decoded.error()))));
  }
  core::NewLogger().Debug("bridge call", {{"name", decoded->name}});  // never the arguments
  auto run = [this](CallRequest& call, const core::Context& ctx) {
    core::Result<json> r = [&]() -> core::Result<json> {
      try {
        return registry.Call(call.name, call.args, &ctx);
      } catch (const std::exception& e) {
        return core::Fail(fmt::format("调用失败: {}", e.what()));
      }
    }();
    WipeStrings(call.args);
    // A call that failed because its context ended says so in a code the page can branch on;
    // its text is whatever the operation made of the ending ("context canceled", wrapped).
    if (!r && ctx.Done() && r.error().Code().empty())
      r = core::Fail(r.error().WithCode(core::error_codes::kCanceled));
    return r;
  };
  if (decoded->name == kCancelCallMethod) {
    // Never queued behind the calls it is meant to end: it only looks up and cancels.
    core::Result<json> r = run(*decoded, calls);
    return respond(HttpResponse::Json(200, EncodeReply(r)));
  }
  // Each call has a context of its own under the server's: the page ends it by id, the
  // server's stop ends them all.
  core::Context ctx = core::Context::WithCancel(pool.Ctx());
  std::string id = decoded->id;
  if (!id.empty() && !table->Add(id, ctx)) {
    WipeStrings(decoded->args);
    return respond(HttpResponse::Json(
        200, EncodeReply(core::Fail(
                 core::Error(fmt::format("调用编号已在使用: {}", id)).WithCode(core::error_codes::kBadArgument)))));
  }
  auto spawned = pool.Spawn(
      [this, run, call = std::move(*decoded), respond](const core::Context& c) mutable {
        core::Result<json> r = run(call, c);
        if (!call.id.empty()) table->Remove(call.id);
        respond(HttpResponse::Json(200, EncodeReply(r)));
      },
      ctx);
  if (!spawned && !id.empty()) table->Remove(id);  // stopping: the call is dropped unanswered
}

void Server::Impl::StartStream(Respond respond) {
  auto stream =
      std::make_shared<SseStream>(options.max_stream_backlog, SseStream::Framing::kJsonArrayBatch);
  {
    std::lock_guard lk(streams_mu);
    streams.insert(stream);
  }
  std::weak_ptr<SseStream> weak = stream;
  stream->OnClose([this, weak] {
    {
      std::lock_guard lk(streams_mu);
      if (auto s = weak.lock()) streams.erase(s);
    }
    StreamsChanged();
  });
  StreamsChanged();
  HttpResponse res;
  res.stream = std::move(stream);
  respond(std::move(res));
}

void Server::Impl::ServeAsset(const HttpRequest& req, Respond respond) {
  std::string_view path = req.path;
  if (path == "/" || path.empty()) path = "/index.html";
  const EmbeddedAsset* a = FindAsset(path);
  if (!a && path.find('.') == std::string_view::npos) a = FindAsset("/index.html");
  if (!a) return respond(HttpResponse::Text(404, "not found"));
  HttpResponse res;
  res.content_type = std::string(ContentTypeFor(a->path));
  res.headers.emplace_back("Cache-Control", std::string_view(a->path).starts_with("/assets/")
                                                ? "public, max-age=31536000, immutable"
                                                : "no-cache");
  res.headers.emplace_back("Content-Security-Policy", kSecurityHeaders);
  res.headers.emplace_back("Referrer-Policy", "no-referrer");
  res.body.assign(reinterpret_cast<const char*>(a->data), a->size);
  respond(std::move(res));
}

void Server::Impl::StreamsChanged() {
  size_t n;
  std::function<void(size_t)> fn;
  {
    std::lock_guard lk(streams_mu);
    n = streams.size();
    fn = on_streams_changed;
  }
  if (fn) fn(n);
}

Server::Server(Registry& registry, ServerOptions options)
    : impl_(std::make_unique<Impl>(registry, std::move(options))) {}

Server::~Server() { Stop(); }

core::Status Server::Start() {
  HttpServerOptions ho;
  ho.name = "桥接服务";
  ho.port = impl_->options.port;
  ho.max_connections = impl_->options.max_connections;
  ho.max_unauthenticated = impl_->options.max_unauthenticated;
  ho.write_timeout = impl_->options.write_timeout;
  ho.head_timeout = impl_->options.head_timeout;
  ho.idle_timeout = impl_->options.idle_timeout;
  impl_->http =
      std::make_unique<HttpServer>(ho, AccessPolicy(impl_->options.token, 0), impl_->Routes());
  return impl_->http->Start();
}

void Server::Stop() {
  if (!impl_ || !impl_->http) return;
  // Calls waiting on a peer or the user end first, then the workers are joined (their late
  // answers are dropped), then the listener and its connections.
  impl_->calls.Cancel();
  impl_->pool.CancelAndJoin();
  std::vector<std::shared_ptr<SseStream>> streams;
  {
    std::lock_guard lk(impl_->streams_mu);
    streams.assign(impl_->streams.begin(), impl_->streams.end());
  }
  for (auto& s : streams) s->Close();
  impl_->http->Stop();
}

uint16_t Server::Port() const { return impl_->http ? impl_->http->Port() : 0; }
const std::string& Server::Token() const { return impl_->options.token; }

std::string Server::Url() const {
  // The token travels in the fragment: a browser never sends it to any server and keeps
  // no copy of it in a request or a cookie.
  return fmt::format("http://127.0.0.1:{}/#token={}", Port(), impl_->options.token);
}

const core::Context& Server::CallsContext() const { return impl_->calls; }

size_t Server::Connections() const { return impl_->http ? impl_->http->Connections() : 0; }

void Server::Publish(std::shared_ptr<const std::string> event) {
  std::vector<std::shared_ptr<SseStream>> streams;
  {
    std::lock_guard lk(impl_->streams_mu);
    streams.assign(impl_->streams.begin(), impl_->streams.end());
  }
  // Sent outside the lock, in the caller's order: Emit keeps one thread's events in order.
  for (auto& s : streams) {
    bool was_open = !s->Closed();
    if (!s->Send(event) && was_open) {
      core::NewLogger().Warn("event stream client too slow, closing it",
                             {{"limit", impl_->options.max_stream_backlog}});
    }
  }
}

void Server::OnStreamClientsChanged(std::function<void(size_t)> fn) {
  std::lock_guard lk(impl_->streams_mu);
  impl_->on_streams_changed = std::move(fn);
}

size_t Server::StreamClients() const {
  std::lock_guard lk(impl_->streams_mu);
  return impl_->streams.size();
}

core::Result<uint16_t> ParseListenAddress(const std::string& text) {
  std::string host, port = text;
  if (auto colon = text.rfind(':'); colon != std::string::npos) {
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  if (!host.empty() && host != "127.0.0.1" && host != "localhost") {
    return core::Fail(fmt::format("只能监听本机回环地址 127.0.0.1, 收到 {}", host));
  }
  if (port.empty() || port.size() > 5 ||
      port.find_first_not_of("0123456789") != std::string::npos) {
    return core::Fail(fmt::format("端口无效: {}", port));
  }
  int p = std::stoi(port);
  if (p > 65535) return core::Fail(fmt::format("端口无效: {}", port));
  return static_cast<uint16_t>(p);
}

}  // namespace bridge
