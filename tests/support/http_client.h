/*
 * Blocking helpers for loopback HTTP. HttpRequest opens a new connection for each call, writes one
 * request and reads one response into an HttpReply; a failed connect or read comes back as status
 * -1 with the error text as the body. BridgeCall builds the {"name","args"} body on top of
 * HttpRequest and parses the JSON reply. EventStream keeps a single socket open to /bridge/events
 * and consumes the response header in its constructor. After that, each NextBatch or
 * NextMessageBytes call blocks until one blank-line-terminated message is buffered.
 */
#pragma once
// A small blocking HTTP/1.1 client for tests and benchmarks that drive the bridge server
// over real loopback sockets: plain requests and a server-sent event stream reader.
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace testing_support {

struct HttpReply {
  int status = 0;
  // Names are stored in lower case. If a name repeats, only its last value is kept.
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;
};

inline HttpReply HttpRequest(uint16_t port, const std::string& method, const std::string& target,
                             const std::string& body = "",
                             const std::map<std::string, std::string>& headers = {},
                             bool default_host = true) {
  namespace beast = boost::beast;
  namespace http = beast::http;
  boost::asio::io_context io;
  beast::tcp_stream stream(io);
  HttpReply out;
  beast::error_code ec;
  stream.connect(boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port),
                 ec);
  if (ec) {
    out.status = -1;
    out.body = ec.message();
    return out;
  }
  http::request<http::string_body> req{http::string_to_verb(method), target, 11};
  // Passing default_host false lets a caller omit Host or send its own. set replaces any earlier
  // value, so a Host given in headers overrides the default.
  if (default_host) req.set(http::field::host, "127.0.0.1:" + std::to_string(port));
  for (const auto& [k, v] : headers) req.set(k, v);
  req.body() = body;
  req.prepare_payload();
  http::write(stream, req, ec);
  beast::flat_buffer buf;
  http::response_parser<http::string_body> parser;
  // The limit is raised to 1 GiB so that large replies still parse; Beast's default response body
  // limit is much smaller.
  parser.body_limit(1024u * 1024 * 1024);
  http::read(stream, buf, parser, ec);
  // A read ending in end_of_stream is not reported as a failure; whatever the parser holds is
  // returned.
  if (ec && ec != http::error::end_of_stream) {
    out.status = -1;
    out.body = ec.message();
    return out;
  }
  auto res = parser.release();
  out.status = res.result_int();
  for (const auto& f : res) {
    std::string name(f.name_string());
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    out.headers[name] = std::string(f.value());
  }
  out.body = res.body();
  return out;
}

// Calls one bound operation with the bearer token; returns the reply object.
inline nlohmann::json BridgeCall(uint16_t port, const std::string& token, const std::string& name,
                                 const nlohmann::json& args = nlohmann::json::array()) {
  auto r = HttpRequest(port, "POST", "/bridge/call",
                       nlohmann::json{{"name", name}, {"args", args}}.dump(),
                       {{"Authorization", "Bearer " + token}, {"Content-Type", "application/json"}});
  // Any status other than 200, including -1 from a failed connection, becomes
  // {"ok":false,"error":"HTTP <status>"}. A 200 whose body is not JSON makes parse throw.
  if (r.status != 200) return {{"ok", false}, {"error", "HTTP " + std::to_string(r.status)}};
  return nlohmann::json::parse(r.body);
}

// Reads the event stream: each message's data is a JSON array of events.
class EventStream {
 public:
  EventStream(uint16_t port, const std::string& token) : stream_(io_) {
    namespace http = boost::beast::http;
    stream_.connect(
        boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port));
    std::string req = "GET /bridge/events HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                      "\r\nAuthorization: Bearer " + token + "\r\nAccept: text/event-stream\r\n\r\n";
    boost::asio::write(stream_, boost::asio::buffer(req));
    // Read the header block.
    boost::asio::read_until(stream_, buf_, "\r\n\r\n");
    std::string head(boost::asio::buffers_begin(buf_.data()),
                     boost::asio::buffers_begin(buf_.data()) + buf_.size());
    // read_until may have read past the blank line. Only end + 4 bytes are consumed, so any event
    // bytes already read stay buffered for NextBatch.
    size_t end = head.find("\r\n\r\n");
    status_line_ = head.substr(0, head.find("\r\n"));
    buf_.consume(end + 4);
  }

  const std::string& StatusLine() const { return status_line_; }

  // The next batch of events; nullopt when the stream ended.
  std::optional<nlohmann::json> NextBatch() {
    for (;;) {
      boost::system::error_code ec;
      // n counts the bytes up to and including "\n\n". Any later bytes stay in buf_ for the next
      // call.
      size_t n = boost::asio::read_until(stream_, buf_, "\n\n", ec);
      if (ec) return std::nullopt;
      std::string msg(boost::asio::buffers_begin(buf_.data()),
                      boost::asio::buffers_begin(buf_.data()) + n);
      buf_.consume(n);
      if (msg.rfind("data: ", 0) == 0) {
        // Drops the 6-byte "data: " prefix and the two trailing newlines. For example, "data:
        // [1]\n\n" has size 11, and substr(6, 3) gives "[1]".
        return nlohmann::json::parse(msg.substr(6, msg.size() - 8));
      }
      // comments and retry lines carry no events
    }
  }

  // Raw bytes of the next message (for throughput measurements); empty when ended.
  size_t NextMessageBytes(std::string* out = nullptr) {
    boost::system::error_code ec;
    size_t n = boost::asio::read_until(stream_, buf_, "\n\n", ec);
    if (ec) return 0;
    if (out) {
      out->assign(boost::asio::buffers_begin(buf_.data()),
                  boost::asio::buffers_begin(buf_.data()) + n);
    }
    buf_.consume(n);
    return n;
  }

  void Close() {
    boost::system::error_code ec;
    // Errors are ignored so that Close also works on a socket the peer has already closed.
    stream_.shutdown(boost::asio::ip::tcp::socket::shutdown_both, ec);
    stream_.close(ec);
  }

 private:
  boost::asio::io_context io_;
  boost::asio::ip::tcp::socket stream_;
  // Caps the buffer at 1 GiB. A message longer than that makes read_until fail, and NextBatch
  // reports that as the end of the stream.
  boost::asio::streambuf buf_{1u << 30};
  std::string status_line_;
};

}  // namespace testing_support
