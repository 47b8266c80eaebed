#include "bridge/server.h"

#include <openssl/crypto.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "bridge/assets.h"
#include "bridge/call_codec.h"
#include "bridge/http_server.h"
#include "bridge/sse_stream.h"
#include "core/json_bounded.h"
#include "core/logger.h"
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
  if (r) return core::DumpJson(json{{"ok", true}, {"result", *r}});
  json reply{{"ok", false}, {"error", r.error().Message()}};
  if (auto code = r.error().Code(); !code.empty()) {
    reply["code"] = std::string(code);
    if (auto detail = r.error().DetailJson(); !detail.empty()) {
      if (auto d = core::ParseJson(detail)) reply["detail"] = std::move(*d);
    }
  }
  return core::DumpJson(reply);
}

// A pool for bound calls: calls may block (connecting, chatting), so each runs on its own
// worker; idle workers are reused and new ones are started when all are busy.
class CallPool {
 public:
  explicit CallPool(size_t max_threads) : max_(max_threads) {}
  ~CallPool() { Stop(); }

  void Post(std::function<void()> task) {
    {
      std::lock_guard lk(mu_);
      if (stopping_) return;
      tasks_.push_back(std::move(task));
      if (idle_ == 0 && threads_.size() < max_) {
        threads_.emplace_back([this] { Work(); });
      }
    }
    cv_.notify_one();
  }

  void Stop() {
    std::vector<std::thread> ts;
    {
      std::lock_guard lk(mu_);
      stopping_ = true;
      ts.swap(threads_);
    }
    cv_.notify_all();
    for (auto& t : ts) {
      if (t.joinable()) t.join();
    }
  }

 private:
  void Work() {
    std::unique_lock lk(mu_);
    for (;;) {
      ++idle_;
      cv_.wait(lk, [&] { return stopping_ || !tasks_.empty(); });
      --idle_;
      if (tasks_.empty()) return;  // stopping and drained
      auto task = std::move(tasks_.front());
      tasks_.pop_front();
      lk.unlock();
      task();
      lk.lock();
    }
  }

  const size_t max_;
  std::mutex mu_;  // guards tasks_, threads_, idle_, stopping_
  std::condition_variable cv_;
  std::deque<std::function<void()>> tasks_;
  std::vector<std::thread> threads_;
  size_t idle_ = 0;
  bool stopping_ = false;
};

}  // namespace

class Server::Impl {
 public:
  Impl(Registry& reg, ServerOptions opt)
      : registry(reg), options(std::move(opt)), pool(256),
        calls(core::Context::WithCancel(core::Context::Background())) {
    if (options.token.empty()) options.token = HexToken();
  }

  Registry& registry;
  ServerOptions options;
  CallPool pool;
  // Every bound call runs under this context; it ends when the server stops (the
  // application quits), so calls that wait on a peer or the user give up then.
  core::Context calls;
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
  t.Add(Route{"/bridge/call", {"POST"}, true, options.max_body,
              [this](HttpRequest&& req, Respond respond) { HandleCall(std::move(req), respond); }});
  t.Add(Route{"/bridge/events", {"GET"}, true, 0,
              [this](HttpRequest&&, Respond respond) { StartStream(respond); }});
  // The page itself loads without the token (a navigation cannot carry a header); the UI
  // files hold nothing secret, and the Host rule still keeps other sites out.
  t.Add(Route{"*", {"GET", "HEAD"}, false, 0,
              [this](HttpRequest&& req, Respond respond) { ServeAsset(req, respond); }});
  return t;
}

void Server::Impl::HandleCall(HttpRequest&& req, Respond respond) {
  auto decoded = DecodeCall(req.body);
  OPENSSL_cleanse(req.body.data(), req.body.size());
  if (!decoded) {
    return respond(HttpResponse::Json(200, EncodeReply(std::unexpected(decoded.error()))));
  }
  core::NewLogger().Debug("bridge call", {{"name", decoded->name}});  // never the arguments
  pool.Post([this, call = std::move(*decoded), respond]() mutable {
    core::Result<json> r = [&]() -> core::Result<json> {
      try {
        return registry.Call(call.name, call.args, &calls);
      } catch (const std::exception& e) {
        return core::Fail(fmt::format("调用失败: {}", e.what()));
      }
    }();
    WipeStrings(call.args);
    respond(HttpResponse::Json(200, EncodeReply(r)));
  });
}

void Server::Impl::StartStream(Respond respond) {
  auto stream = std::make_shared<SseStream>(options.max_stream_backlog,
                                            SseStream::Framing::kJsonArrayBatch);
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
  impl_->http = std::make_unique<HttpServer>(ho, AccessPolicy(impl_->options.token, 0),
                                             impl_->Routes());
  return impl_->http->Start();
}

void Server::Stop() {
  if (!impl_ || !impl_->http) return;
  // Calls waiting on a peer or the user end first, then the workers are joined (their late
  // answers are dropped), then the listener and its connections.
  impl_->calls.Cancel();
  impl_->pool.Stop();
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
  if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos) {
    return core::Fail(fmt::format("端口无效: {}", port));
  }
  int p = std::stoi(port);
  if (p > 65535) return core::Fail(fmt::format("端口无效: {}", port));
  return static_cast<uint16_t>(p);
}

}  // namespace bridge
