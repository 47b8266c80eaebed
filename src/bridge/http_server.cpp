#include "bridge/http_server.h"

#include <fmt/format.h>
#include <openssl/crypto.h>

#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cctype>
#include <deque>
#include <limits>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "bridge/sse_stream.h"
#include "core/logger.h"

namespace bridge {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

std::string_view SV(beast::string_view v) { return std::string_view(v.data(), v.size()); }

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

constexpr auto kAcceptBackoffMin = std::chrono::milliseconds(20);
constexpr auto kAcceptBackoffMax = std::chrono::milliseconds(1000);
constexpr auto kLingerTime = std::chrono::seconds(2);
constexpr size_t kLingerBytes = 4 * 1024 * 1024;
constexpr size_t kKeptBufferBytes = 64 * 1024;

}  // namespace

class HttpConnection;

class HttpServer::Impl : public std::enable_shared_from_this<HttpServer::Impl> {
 public:
  Impl(HttpServerOptions o, AccessPolicy p, RouteTable r)
      : options(std::move(o)),
        policy(std::move(p)),
        routes(std::move(r)),
        acceptor(io),
        backoff_timer(io) {}

  HttpServerOptions options;
  AccessPolicy policy;
  const RouteTable routes;
  asio::io_context io;
  tcp::acceptor acceptor;
  asio::steady_timer backoff_timer;
  std::chrono::milliseconds backoff{0};
  std::thread io_thread;
  std::atomic<bool> running{false};
  std::mutex post_mu;                  // guards posting answers to the loop against Stop ending it
  std::atomic<size_t> connections{0};  // open sockets
  std::atomic<size_t> unauthenticated{0};  // of those, the ones that never showed the token

  std::mutex conns_mu;  // guards conns and waiting
  std::set<std::weak_ptr<HttpConnection>, std::owner_less<std::weak_ptr<HttpConnection>>> conns;
  // Connections in the order they were accepted, while they may not have shown the token:
  // the oldest is the one to go when the cap of those is reached.
  std::deque<std::weak_ptr<HttpConnection>> waiting;

  void Accept();
  void EvictOldestUnauthenticated();
  void PruneWaiting();  // conns_mu held
  void OnAccept(beast::error_code ec, tcp::socket sock);
};

// One connection; every handler runs on the connection's strand.
class HttpConnection : public std::enable_shared_from_this<HttpConnection> {
 public:
  HttpConnection(std::shared_ptr<HttpServer::Impl> srv, tcp::socket sock)
      : srv_(std::move(srv)), stream_(std::move(sock)) {
    srv_->connections.fetch_add(1);
    srv_->unauthenticated.fetch_add(1);
  }
  ~HttpConnection() {
    WipeBuffer();
    CountOut();
  }

  void Start() {
    {
      std::lock_guard lk(srv_->conns_mu);
      srv_->conns.insert(weak_from_this());
      srv_->waiting.push_back(weak_from_this());
      srv_->PruneWaiting();
    }
    ReadHead(true);
  }

  // From any thread: ends the connection ([end] 6).
  void Shutdown() {
    asio::post(stream_.get_executor(), [self = shared_from_this()] { self->CloseSocket(); });
  }

 private:
  void CloseSocket() {
    if (closed_) return;
    closed_ = true;
    if (sse_) sse_->Close();
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
    stream_.socket().close(ignored);
    // Handlers still queued keep this object a little longer; its room under the caps is
    // given back now, with the socket.
    CountOut();
    std::lock_guard lk(srv_->conns_mu);
    srv_->conns.erase(weak_from_this());
  }

  // Leaves the connection counts (once).
  void CountOut() {
    if (counted_out_.exchange(true)) return;
    srv_->connections.fetch_sub(1);
    if (!authenticated_) srv_->unauthenticated.fetch_sub(1);
  }

  // The connection showed the token: it no longer counts against the cap of those without.
  void MarkAuthenticated() {
    if (authenticated_ || counted_out_) return;
    authenticated_ = true;
    srv_->unauthenticated.fetch_sub(1);
  }

 public:
  bool Authenticated() const { return authenticated_; }

 private:
  // Closing with unread input in the socket makes the kernel reset the connection, and the
  // client may lose the answer it was sent (a 413 or 401 while it is still sending its
  // body). So: stop sending, then read and discard for a short, bounded while, then close.
  void Linger() {
    if (closed_) return;
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
    stream_.expires_after(kLingerTime);
    LingerRead();
  }

  void LingerRead() {
    stream_.async_read_some(asio::buffer(sink_),
                            [self = shared_from_this()](beast::error_code ec, size_t n) {
                              self->lingered_ += n;
                              if (ec || self->lingered_ > kLingerBytes) return self->CloseSocket();
                              self->LingerRead();
                            });
  }

  // Bodies may carry secrets (master passwords, keys): the read buffer is cleared once it
  // holds nothing more of the connection's input.
  // A buffer grown by one large body is given back after wiping, so that later small
  // requests do not wipe megabytes each.
  void WipeBuffer() {
    if (buffer_.size() == 0 && buffer_.capacity() > 0) {
      auto mb = buffer_.prepare(buffer_.capacity());
      OPENSSL_cleanse(mb.data(), mb.size());
      if (buffer_.capacity() > kKeptBufferBytes) buffer_.shrink_to_fit();
    }
  }

  void ReadHead(bool first) {
    if (closed_) return;
    parser_.emplace();
    parser_->header_limit(static_cast<uint32_t>(srv_->options.header_limit));
    // The announced length is judged against the route's own limit once the head is in;
    // until then the parser must not refuse the head for it.
    parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
    stream_.expires_after(first ? srv_->options.head_timeout : srv_->options.idle_timeout);
    http::async_read_header(
        stream_, buffer_, *parser_,
        [self = shared_from_this()](beast::error_code ec, size_t) { self->OnHead(ec); });
  }

  void OnHead(beast::error_code ec) {
    if (ec == http::error::header_limit) {
      return Send(HttpResponse::Text(431, "request header too large"), true);
    }
    if (ec) return CloseSocket();  // [end] 1: went away, time-out or garbage
    const auto& h = parser_->get();
    std::string_view target = SV(h.target());
    path_ = std::string(target.substr(0, target.find('?')));
    head_only_ = h.method() == http::verb::head;
    keep_alive_ = h.keep_alive();

    const Route* route = srv_->routes.Find(path_);
    auto origin = h.find(http::field::origin);
    AccessVerdict v = srv_->policy.Check(
        SV(h[http::field::host]), origin == h.end() ? std::string_view{} : SV(origin->value()),
        origin != h.end(), SV(h[http::field::authorization]), !route || route->needs_token);
    // [end] 2: refusals never read the body.
    if (v != AccessVerdict::kAllow) {
      auto refusal = HttpResponse::Text(AccessPolicy::StatusFor(v), AccessPolicy::TextFor(v));
      if (v == AccessVerdict::kNoToken && srv_->policy.BearerChallenge()) {
        refusal.headers.emplace_back("WWW-Authenticate", "Bearer");
        refusal.body += '\n';
      }
      return Send(std::move(refusal), true);
    }
    if (!route) return Send(HttpResponse::Text(404, "not found"), true);
    if (route->needs_token) MarkAuthenticated();
    std::string method(SV(h.method_string()));
    bool allowed = false;
    for (const auto& m : route->methods) allowed = allowed || m == method;
    if (!allowed) return Send(HttpResponse::Text(405, "method not allowed"), true);
    auto len = parser_->content_length();
    if (parser_->chunked() || (len && *len > route->body_limit)) {
      return Send(
          HttpResponse::Text(413, fmt::format("请求体过大: 上限 {} 字节", route->body_limit)),
          true);
    }
    route_ = route;
    if (parser_->is_done()) return Dispatch();
    parser_->body_limit(route->body_limit);
    stream_.expires_after(srv_->options.body_timeout);
    http::async_read(stream_, buffer_, *parser_,
                     [self = shared_from_this()](beast::error_code ec, size_t) {
                       if (ec) return self->CloseSocket();  // [end] 3
                       self->Dispatch();
                     });
  }

  void Dispatch() {
    stream_.expires_never();
    auto msg = parser_->release();
    parser_.reset();
    WipeBuffer();
    HttpRequest req;
    req.method = std::string(SV(msg.method_string()));
    req.target = std::string(SV(msg.target()));
    req.path = path_;
    req.keep_alive = keep_alive_;
    for (const auto& f : msg) req.headers[Lower(SV(f.name_string()))] = std::string(SV(f.value()));
    req.body = std::move(msg.body());
    // The answer may come after the server stopped: it is then dropped instead of being
    // queued on a loop that no longer runs (post_mu orders it against Stop).
    auto self = shared_from_this();
    auto once = std::make_shared<std::atomic<bool>>(false);
    Respond respond = [self, once](HttpResponse res) {
      if (once->exchange(true)) return;
      std::lock_guard lk(self->srv_->post_mu);
      if (!self->srv_->running) {
        if (res.stream) res.stream->Close();
        return;
      }
      asio::post(self->stream_.get_executor(), [self, res = std::move(res)]() mutable {
        if (res.stream) return self->StartStream(std::move(res));
        bool close = res.close;
        self->Send(std::move(res), close);
      });
    };
    try {
      route_->handler(std::move(req), respond);
    } catch (const std::exception& e) {
      core::NewLogger().Error("request handler failed",
                              {{"face", srv_->options.name}, {"path", path_}});
      respond(HttpResponse::Text(500, "internal error"));
    }
  }

  void Send(HttpResponse res, bool close) {
    if (closed_) return;
    auto msg = std::make_shared<http::response<http::string_body>>(
        static_cast<http::status>(res.status), 11);
    msg->set(http::field::content_type, res.content_type);
    bool has_cache = false;
    for (auto& [k, v] : res.headers) {
      has_cache = has_cache || Lower(k) == "cache-control";
      msg->set(k, v);
    }
    if (!has_cache) msg->set(http::field::cache_control, "no-store");
    msg->set("X-Content-Type-Options", "nosniff");
    size_t size = res.body.size();
    if (!head_only_) msg->body() = std::move(res.body);
    close = close || !keep_alive_ || !srv_->running;
    msg->keep_alive(!close);
    msg->prepare_payload();
    if (head_only_) msg->content_length(size);
    stream_.expires_after(srv_->options.write_timeout);
    http::async_write(stream_, *msg,
                      [self = shared_from_this(), msg, close](beast::error_code ec, size_t) {
                        if (ec) return self->CloseSocket();  // [end] 4
                        if (close) return self->Linger();    // [end] 2 and 4
                        self->ReadHead(false);
                      });
  }

  void StartStream(HttpResponse res) {
    if (closed_) {
      res.stream->Close();
      return;
    }
    sse_ = res.stream;
    std::string head =
        "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-store\r\n"
        "X-Content-Type-Options: nosniff\r\nConnection: keep-alive\r\n";
    for (auto& [k, v] : res.headers) head += k + ": " + v + "\r\n";
    head += "\r\n" + sse_->Preamble();
    out_ = std::move(head);
    // The client sends nothing more; a finished read means it went away. Started first and
    // without a time limit: the write time-out set below then applies to writes only.
    stream_.expires_never();
    stream_.async_read_some(asio::buffer(sink_),
                            [self = shared_from_this()](beast::error_code, size_t) {
                              self->sse_->Close();  // [end] 5
                            });
    WriteStream();
    auto weak = weak_from_this();
    sse_->BindWriter([weak] {
      if (auto self = weak.lock()) {
        asio::post(self->stream_.get_executor(), [self] { self->Pump(); });
      }
    });
    sse_->OnClose([weak] {
      if (auto self = weak.lock()) {
        asio::post(self->stream_.get_executor(), [self] { self->Pump(); });
      }
    });
  }

  // Writes out_ within the write time-out (a reader that stops reading is dropped then).
  void WriteStream() {
    writing_ = true;
    stream_.expires_after(srv_->options.write_timeout);
    asio::async_write(
        stream_, asio::buffer(out_),
        [self = shared_from_this()](beast::error_code ec, size_t) { self->OnStreamWritten(ec); });
  }

  void Pump() {
    if (closed_) return;
    // A stream closed from either side (too slow a reader, the server stopping) closes the
    // socket at once, also while a write is stuck on a reader that stopped reading.
    if (sse_->Closed()) return CloseSocket();  // [end] 5
    if (writing_) return;
    if (!sse_->Next(out_)) {
      if (sse_->Drained()) {  // a finished answer: everything is out
        sse_->Close();
        return CloseSocket();  // [end] 5
      }
      return;  // idle until the stream wakes us
    }
    WriteStream();
  }

  void OnStreamWritten(beast::error_code ec) {
    writing_ = false;
    if (ec) {
      sse_->Close();
      return CloseSocket();  // [end] 5
    }
    Pump();
  }

  std::shared_ptr<HttpServer::Impl> srv_;
  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  const Route* route_ = nullptr;
  std::string path_;
  bool head_only_ = false;
  bool keep_alive_ = true;
  bool closed_ = false;
  std::atomic<bool> authenticated_{false};  // written on the strand only
  std::atomic<bool> counted_out_{false};
  // Event stream (strand only).
  std::shared_ptr<SseStream> sse_;
  std::string out_;
  bool writing_ = false;
  size_t lingered_ = 0;
  char sink_[4096];
};

void HttpServer::Impl::Accept() {
  acceptor.async_accept(asio::make_strand(io),
                        [self = shared_from_this()](beast::error_code ec, tcp::socket sock) {
                          self->OnAccept(ec, std::move(sock));
                        });
}

void HttpServer::Impl::OnAccept(beast::error_code ec, tcp::socket sock) {
  if (!running) return;
  if (ec) {
    // Out of descriptors (or another passing failure): wait before trying again instead of
    // spinning a core while the connections that hold the descriptors finish.
    backoff = backoff.count() == 0 ? kAcceptBackoffMin : std::min(backoff * 2, kAcceptBackoffMax);
    core::NewLogger().Warn(
        "accept failed, backing off",
        {{"face", options.name}, {"err", ec.message()}, {"ms", backoff.count()}});
    backoff_timer.expires_after(backoff);
    backoff_timer.async_wait([self = shared_from_this()](beast::error_code wait_ec) {
      if (!wait_ec && self->running) self->Accept();
    });
    return;
  }
  backoff = std::chrono::milliseconds(0);
  if (connections.load() >= options.max_connections) {
    beast::error_code ignored;
    sock.close(ignored);  // over the cap: refused at once
  } else {
    // A new connection cannot show the token before it is read, so it is let in and the
    // oldest one still without the token makes room: a client that sends its request at
    // once always gets in, and a pile of idle connections cannot starve the page.
    if (unauthenticated.load() >= options.max_unauthenticated) EvictOldestUnauthenticated();
    sock.set_option(tcp::no_delay(true), ec);
    std::make_shared<HttpConnection>(shared_from_this(), std::move(sock))->Start();
  }
  Accept();
}

void HttpServer::Impl::EvictOldestUnauthenticated() {
  std::shared_ptr<HttpConnection> victim;
  {
    std::lock_guard lk(conns_mu);
    while (!waiting.empty() && !victim) {
      auto c = waiting.front().lock();
      waiting.pop_front();
      if (c && !c->Authenticated()) victim = std::move(c);
    }
  }
  if (victim) victim->Shutdown();
}

void HttpServer::Impl::PruneWaiting() {
  // Entries of connections that have gone or showed the token are dropped now and then, so
  // the queue stays within a small multiple of the connections open.
  if (waiting.size() <= 2 * options.max_connections + 16) return;
  std::erase_if(waiting, [](const std::weak_ptr<HttpConnection>& w) {
    auto c = w.lock();
    return !c || c->Authenticated();
  });
}

HttpServer::HttpServer(HttpServerOptions options, AccessPolicy policy, RouteTable routes)
    : impl_(std::make_shared<Impl>(std::move(options), std::move(policy), std::move(routes))) {}

HttpServer::~HttpServer() { Stop(); }

core::Status HttpServer::Start() {
  beast::error_code ec;
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), impl_->options.port);
  impl_->acceptor.open(ep.protocol(), ec);
  if (!ec) impl_->acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) impl_->acceptor.bind(ep, ec);
  if (!ec) impl_->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    return core::Fail(fmt::format("{} 监听 127.0.0.1:{} 失败: {}", impl_->options.name,
                                  impl_->options.port, ec.message()));
  }
  impl_->policy.SetPort(impl_->acceptor.local_endpoint().port());
  impl_->running = true;
  impl_->Accept();
  impl_->io_thread = std::thread([impl = impl_] { impl->io.run(); });
  return core::Ok();
}

void HttpServer::Stop() {
  if (!impl_) return;
  {
    std::lock_guard lk(impl_->post_mu);
    if (!impl_->running.exchange(false)) return;
  }
  // Everything is closed on the loop itself; the loop then runs out of work and returns.
  asio::post(impl_->io, [impl = impl_] {
    beast::error_code ignored;
    impl->acceptor.close(ignored);
    impl->backoff_timer.cancel();
    std::vector<std::shared_ptr<HttpConnection>> conns;
    {
      std::lock_guard lk(impl->conns_mu);
      for (auto& w : impl->conns) {
        if (auto c = w.lock()) conns.push_back(std::move(c));
      }
    }
    for (auto& c : conns) c->Shutdown();
  });
  if (impl_->io_thread.joinable()) impl_->io_thread.join();
}

uint16_t HttpServer::Port() const { return impl_->policy.Port(); }
size_t HttpServer::Connections() const { return impl_->connections.load(); }
const AccessPolicy& HttpServer::Policy() const { return impl_->policy; }

}  // namespace bridge
