#include "bridge/server.h"

#include <openssl/crypto.h>

#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "bridge/assets.h"
#include "core/logger.h"
#include "core/uuid.h"

namespace bridge {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

std::string_view SV(beast::string_view v) { return std::string_view(v.data(), v.size()); }

constexpr const char* kSecurityHeaders =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; "
    "img-src 'self' data: blob:; font-src 'self' data:; connect-src 'self'; "
    "object-src 'none'; base-uri 'none'; frame-ancestors 'none'";

std::string HexToken() {
  std::string raw = core::RandomBytes(32);
  std::string out;
  for (unsigned char c : raw) out += fmt::format("{:02x}", c);
  return out;
}

bool SameSecret(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// Value of `name` in a Cookie header, empty when absent.
std::string_view CookieValue(std::string_view header, std::string_view name) {
  while (!header.empty()) {
    size_t semi = header.find(';');
    std::string_view part = header.substr(0, semi);
    while (!part.empty() && part.front() == ' ') part.remove_prefix(1);
    if (part.size() > name.size() && part.substr(0, name.size()) == name &&
        part[name.size()] == '=') {
      return part.substr(name.size() + 1);
    }
    if (semi == std::string_view::npos) break;
    header.remove_prefix(semi + 1);
  }
  return {};
}

// Value of `key` in the query part of a target, empty when absent.
std::string_view QueryValue(std::string_view target, std::string_view key) {
  size_t q = target.find('?');
  if (q == std::string_view::npos) return {};
  std::string_view query = target.substr(q + 1);
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view part = query.substr(0, amp);
    if (part.size() > key.size() && part.substr(0, key.size()) == key && part[key.size()] == '=') {
      return part.substr(key.size() + 1);
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return {};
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

class StreamClient;

class Server::Impl {
 public:
  Impl(Registry& reg, ServerOptions opt)
      : registry(reg), options(std::move(opt)), acceptor(io), pool(256) {
    if (options.token.empty()) options.token = HexToken();
  }

  Registry& registry;
  ServerOptions options;
  asio::io_context io;
  tcp::acceptor acceptor;
  std::thread io_thread;
  CallPool pool;
  uint16_t port = 0;
  std::string cookie_name;
  std::atomic<bool> running{false};

  std::mutex streams_mu;  // guards streams and the queues inside each StreamClient
  std::set<std::shared_ptr<StreamClient>> streams;
  std::function<void(size_t)> on_streams_changed;

  void Accept();
  void StreamsChanged();
};

// One HTTP connection: requests are read one after another (keep-alive); an event-stream
// request turns the connection into a StreamClient.
class HttpSession : public std::enable_shared_from_this<HttpSession> {
 public:
  HttpSession(Server::Impl& srv, tcp::socket sock) : srv_(srv), stream_(std::move(sock)) {}

  void Start() { Read(); }

 private:
  void Read() {
    parser_.emplace();
    parser_->body_limit(srv_.options.max_body);
    parser_->header_limit(64 * 1024);
    http::async_read(stream_, buffer_, *parser_,
                     [self = shared_from_this()](beast::error_code ec, size_t) {
                       self->OnRead(ec);
                     });
  }

  void OnRead(beast::error_code ec) {
    if (ec == http::error::body_limit) {
      SendJson(http::status::payload_too_large,
               {{"ok", false},
                {"error", fmt::format("请求体过大: 上限 {} 字节", srv_.options.max_body)}},
               true);
      return;
    }
    if (ec) {
      beast::error_code ignored;
      stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
      return;
    }
    req_ = parser_->release();
    Handle();
  }

  bool HostAllowed() const {
    auto host = req_[http::field::host];
    std::string p = std::to_string(srv_.port);
    return host == "127.0.0.1:" + p || host == "localhost:" + p;
  }

  bool OriginAllowed() const {
    auto it = req_.find(http::field::origin);
    if (it == req_.end()) return true;
    std::string p = std::to_string(srv_.port);
    auto origin = it->value();
    return origin == "http://127.0.0.1:" + p || origin == "http://localhost:" + p;
  }

  bool TokenAllowed() const {
    const std::string& token = srv_.options.token;
    if (auto it = req_.find(http::field::authorization); it != req_.end()) {
      std::string_view v = SV(it->value());
      if (v.size() > 7 && v.substr(0, 7) == "Bearer " && SameSecret(v.substr(7), token)) {
        return true;
      }
    }
    if (auto it = req_.find(http::field::cookie); it != req_.end()) {
      if (SameSecret(CookieValue(SV(it->value()), srv_.cookie_name), token)) return true;
    }
    return false;
  }

  void Handle() {
    std::string_view target = SV(req_.target());
    std::string_view path = target.substr(0, target.find('?'));
    if (!HostAllowed()) return SendText(http::status::forbidden, "forbidden: host");
    if (!OriginAllowed()) return SendText(http::status::forbidden, "forbidden: origin");
    if (!TokenAllowed()) {
      // A page navigation may carry the token once: trade it for a cookie and drop it from
      // the address.
      std::string_view q = QueryValue(target, "token");
      if (req_.method() == http::verb::get && !q.empty() &&
          SameSecret(q, srv_.options.token)) {
        http::response<http::empty_body> res{http::status::found, req_.version()};
        res.set(http::field::location, std::string(path.empty() ? "/" : path));
        res.set(http::field::set_cookie,
                fmt::format("{}={}; Path=/; HttpOnly; SameSite=Strict", srv_.cookie_name,
                            srv_.options.token));
        res.set(http::field::cache_control, "no-store");
        res.keep_alive(req_.keep_alive());
        res.prepare_payload();
        return Write(std::move(res));
      }
      return SendText(http::status::unauthorized, "unauthorized");
    }
    if (path == "/bridge/call") {
      if (req_.method() != http::verb::post) {
        return SendText(http::status::method_not_allowed, "POST only");
      }
      return HandleCall();
    }
    if (path == "/bridge/events") {
      if (req_.method() != http::verb::get) {
        return SendText(http::status::method_not_allowed, "GET only");
      }
      return StartStream();
    }
    if (req_.method() != http::verb::get && req_.method() != http::verb::head) {
      return SendText(http::status::method_not_allowed, "GET only");
    }
    return ServeAsset(path);
  }

  void HandleCall() {
    json body;
    try {
      body = json::parse(req_.body());
    } catch (const std::exception& e) {
      return SendJson(http::status::ok,
                      {{"ok", false}, {"error", fmt::format("请求无法解析: {}", e.what())}});
    }
    if (!body.is_object() || !body.contains("name") || !body["name"].is_string()) {
      return SendJson(http::status::ok, {{"ok", false}, {"error", "请求缺少调用名称"}});
    }
    std::string name = body["name"].get<std::string>();
    core::NewLogger().Debug("bridge call", {{"name", name}});  // never the arguments
    json args = body.contains("args") ? body["args"] : json::array();
    if (args.is_null()) args = json::array();
    auto self = shared_from_this();
    srv_.pool.Post([self, name = std::move(name), args = std::move(args)] {
      core::Result<json> r = self->srv_.registry.Call(name, args);
      json reply = r ? json{{"ok", true}, {"result", std::move(*r)}}
                     : json{{"ok", false}, {"error", r.error().Message()}};
      std::string text = reply.dump(-1, ' ', false, json::error_handler_t::replace);
      asio::post(self->stream_.get_executor(), [self, text = std::move(text)]() mutable {
        self->SendBody(http::status::ok, "application/json; charset=utf-8", std::move(text),
                       false);
      });
    });
  }

  void ServeAsset(std::string_view path) {
    if (path == "/" || path.empty()) path = "/index.html";
    const EmbeddedAsset* a = FindAsset(path);
    if (!a && path.find('.') == std::string_view::npos) a = FindAsset("/index.html");
    if (!a) return SendText(http::status::not_found, "not found");
    http::response<http::string_body> res{http::status::ok, req_.version()};
    res.set(http::field::content_type, std::string(ContentTypeFor(a->path)));
    res.set(http::field::cache_control, std::string_view(a->path).starts_with("/assets/")
                                            ? "public, max-age=31536000, immutable"
                                            : "no-cache");
    res.set("Content-Security-Policy", kSecurityHeaders);
    res.set("X-Content-Type-Options", "nosniff");
    if (req_.method() != http::verb::head) {
      res.body().assign(reinterpret_cast<const char*>(a->data), a->size);
    }
    res.keep_alive(req_.keep_alive());
    res.prepare_payload();
    if (req_.method() == http::verb::head) res.content_length(a->size);
    Write(std::move(res));
  }

  void StartStream();

  void SendText(http::status st, std::string text) {
    SendBody(st, "text/plain; charset=utf-8", std::move(text), false);
  }

  void SendJson(http::status st, const json& j, bool close = false) {
    SendBody(st, "application/json; charset=utf-8", j.dump(), close);
  }

  void SendBody(http::status st, std::string_view type, std::string body, bool close) {
    http::response<http::string_body> res{st, req_.version() ? req_.version() : 11};
    res.set(http::field::content_type, std::string(type));
    res.set(http::field::cache_control, "no-store");
    res.set("X-Content-Type-Options", "nosniff");
    res.body() = std::move(body);
    res.keep_alive(!close && req_.keep_alive());
    res.prepare_payload();
    Write(std::move(res));
  }

  template <class Body>
  void Write(http::response<Body>&& res) {
    auto sp = std::make_shared<http::response<Body>>(std::move(res));
    bool close = !sp->keep_alive();
    http::async_write(stream_, *sp,
                      [self = shared_from_this(), sp, close](beast::error_code ec, size_t) {
                        if (ec || close) {
                          beast::error_code ignored;
                          self->stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
                          return;
                        }
                        self->Read();
                      });
  }

  Server::Impl& srv_;
  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  http::request<http::string_body> req_;
};

// One event-stream client: its queue is filled by Publish on any thread and drained by
// writes on the server's thread, several events per message, never reordered.
class StreamClient : public std::enable_shared_from_this<StreamClient> {
 public:
  StreamClient(Server::Impl& srv, beast::tcp_stream stream)
      : srv_(srv), stream_(std::move(stream)) {}

  void Start(unsigned version) {
    {
      std::lock_guard lk(srv_.streams_mu);
      srv_.streams.insert(shared_from_this());
    }
    srv_.StreamsChanged();
    auto head = std::make_shared<std::string>(fmt::format(
        "HTTP/{}.{} 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-store\r\n"
        "X-Content-Type-Options: nosniff\r\nConnection: keep-alive\r\n\r\nretry: 1000\n\n",
        version / 10, version % 10));
    stream_.expires_never();
    writing_ = true;
    asio::async_write(stream_, asio::buffer(*head),
                      [self = shared_from_this(), head](beast::error_code ec, size_t) {
                        self->OnWritten(ec);
                      });
    // The client never sends anything more; a finished read means it went away.
    stream_.async_read_some(asio::buffer(sink_),
                            [self = shared_from_this()](beast::error_code, size_t) {
                              self->Close();
                            });
  }

  // Called with srv_.streams_mu held.
  bool Enqueue(const std::shared_ptr<const std::string>& ev) {
    if (closed_) return false;
    if (queued_bytes_ + ev->size() > srv_.options.max_stream_backlog) return false;
    queued_bytes_ += ev->size();
    queue_.push_back(ev);
    if (!writing_ && !kick_pending_) {
      kick_pending_ = true;
      asio::post(stream_.get_executor(), [self = shared_from_this()] { self->Kick(); });
    }
    return true;
  }

  void Close() {
    bool was_open;
    {
      std::lock_guard lk(srv_.streams_mu);
      was_open = !closed_;
      closed_ = true;
      queue_.clear();
      queued_bytes_ = 0;
      srv_.streams.erase(shared_from_this());
    }
    if (was_open) {
      asio::post(stream_.get_executor(), [self = shared_from_this()] {
        beast::error_code ignored;
        self->stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
        self->stream_.socket().close(ignored);
      });
      srv_.StreamsChanged();
    }
  }

 private:
  void Kick() {
    {
      std::lock_guard lk(srv_.streams_mu);
      kick_pending_ = false;
      if (writing_ || closed_ || queue_.empty()) return;
      writing_ = true;
      // One message holds what is queued, up to about 4 MiB.
      out_.clear();
      out_ += "data: [";
      bool first = true;
      while (!queue_.empty() && (first || out_.size() < 4 * 1024 * 1024)) {
        if (!first) out_ += ',';
        out_ += *queue_.front();
        queued_bytes_ -= queue_.front()->size();
        queue_.pop_front();
        first = false;
      }
      out_ += "]\n\n";
    }
    asio::async_write(stream_, asio::buffer(out_),
                      [self = shared_from_this()](beast::error_code ec, size_t) {
                        self->OnWritten(ec);
                      });
  }

  void OnWritten(beast::error_code ec) {
    if (ec) return Close();
    {
      std::lock_guard lk(srv_.streams_mu);
      writing_ = false;
    }
    Kick();
  }

  Server::Impl& srv_;
  beast::tcp_stream stream_;
  std::string out_;
  char sink_[64];
  // Guarded by srv_.streams_mu:
  std::deque<std::shared_ptr<const std::string>> queue_;
  size_t queued_bytes_ = 0;
  bool writing_ = false;
  bool kick_pending_ = false;
  bool closed_ = false;
};

void HttpSession::StartStream() {
  auto client = std::make_shared<StreamClient>(srv_, std::move(stream_));
  client->Start(req_.version());
}

void Server::Impl::Accept() {
  acceptor.async_accept(asio::make_strand(io), [this](beast::error_code ec, tcp::socket sock) {
    if (!running) return;
    if (!ec) {
      sock.set_option(tcp::no_delay(true), ec);
      std::make_shared<HttpSession>(*this, std::move(sock))->Start();
    }
    Accept();
  });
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
  beast::error_code ec;
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), impl_->options.port);
  impl_->acceptor.open(ep.protocol(), ec);
  if (!ec) impl_->acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) impl_->acceptor.bind(ep, ec);
  if (!ec) impl_->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    return core::Fail(fmt::format("桥接服务监听 127.0.0.1:{} 失败: {}", impl_->options.port,
                                  ec.message()));
  }
  impl_->port = impl_->acceptor.local_endpoint().port();
  impl_->cookie_name = fmt::format("velmora_token_{}", impl_->port);
  impl_->running = true;
  impl_->Accept();
  impl_->io_thread = std::thread([this] { impl_->io.run(); });
  return core::Ok();
}

void Server::Stop() {
  if (!impl_ || !impl_->running.exchange(false)) return;
  asio::post(impl_->io, [this] {
    beast::error_code ignored;
    impl_->acceptor.close(ignored);
  });
  std::vector<std::shared_ptr<StreamClient>> clients;
  {
    std::lock_guard lk(impl_->streams_mu);
    clients.assign(impl_->streams.begin(), impl_->streams.end());
  }
  for (auto& c : clients) c->Close();
  impl_->pool.Stop();
  impl_->io.stop();
  if (impl_->io_thread.joinable()) impl_->io_thread.join();
}

uint16_t Server::Port() const { return impl_->port; }
const std::string& Server::Token() const { return impl_->options.token; }

std::string Server::Url() const {
  return fmt::format("http://127.0.0.1:{}/?token={}", impl_->port, impl_->options.token);
}

void Server::Publish(std::shared_ptr<const std::string> event) {
  std::vector<std::shared_ptr<StreamClient>> overflowed;
  {
    std::lock_guard lk(impl_->streams_mu);
    for (const auto& c : impl_->streams) {
      if (!c->Enqueue(event)) overflowed.push_back(c);
    }
  }
  for (auto& c : overflowed) {
    core::NewLogger().Warn("event stream client too slow, closing it",
                           {{"limit", impl_->options.max_stream_backlog}});
    c->Close();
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
