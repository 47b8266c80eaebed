#pragma once
// The bridge server: the page's only way into the backend, on 127.0.0.1 only.
//   POST /bridge/call   {"name":"Service.Method","args":[...]} -> {"ok":true,"result":...}
//                        or {"ok":false,"error":"<full error text>"}; a call may also carry
//                        "id", by which Bridge.Cancel(id) ends it early (its context ends, and
//                        the reply is the operation's own cancelled error, code "canceled")
//   GET  /bridge/events  text/event-stream; each message's data is a JSON array of events
//                        {"name":...,"data":...} in emission order
//   GET  /...            the embedded UI
// Every request needs a Host header naming this loopback address and port and, when an Origin
// header is sent, this server's own origin; the two bridge paths also need the access token
// as "Authorization: Bearer <token>" (no cookie: browsers share cookies across the ports of
// 127.0.0.1). All of it is checked from the request head, before any body is read; anything
// else gets 401/403 and reaches no handler. The listener, time-outs and limits are the HTTP
// core's (http_server.h).
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "bridge/emitter.h"
#include "bridge/registry.h"
#include "core/context.h"
#include "core/error.h"

namespace bridge {

// Bound by the server on its registry: Bridge.Cancel(id) ends the running call that carries id;
// answers whether one did (false for an id that is unknown or already finished).
inline constexpr std::string_view kCancelCallMethod = "Bridge.Cancel";

struct ServerOptions {
  uint16_t port = 0;                               // 0: a free port
  std::string token;                               // empty: a random one
  size_t max_body = 32 * 1024 * 1024;              // larger request bodies are refused
  size_t max_stream_backlog = 512u * 1024 * 1024;  // per event-stream client
  size_t max_connections = 256;
  size_t max_unauthenticated = 64;  // of those, connections that have not shown the token
  std::chrono::milliseconds head_timeout{10'000};  // a request head must arrive within this
  std::chrono::milliseconds idle_timeout{60'000};  // a kept-alive connection may idle this long
  // Each write of an answer or of an event-stream message must finish within this.
  std::chrono::milliseconds write_timeout{60'000};
};

class Server : public EventSink {
 public:
  Server(Registry& registry, ServerOptions options);
  ~Server() override;
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds 127.0.0.1:port and starts serving.
  core::Status Start();
  // Stops accepting, closes every connection and joins the server's threads.
  void Stop();

  uint16_t Port() const;
  const std::string& Token() const;
  // The address to open: carries the token in the fragment ("/#token=…"), which the page
  // keeps and sends as a header; browsers never send a fragment to a server.
  std::string Url() const;
  // The parent of every bound call's cancellation context; ends when the server stops.
  const core::Context& CallsContext() const;
  // Open connections (event streams included).
  size_t Connections() const;

  // EventSink: queue one serialized event for every connected event stream.
  void Publish(std::shared_ptr<const std::string> event) override;

  // Called (on a server thread) whenever the number of event-stream clients changes.
  void OnStreamClientsChanged(std::function<void(size_t)> fn);
  size_t StreamClients() const;

  class Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// Parses "127.0.0.1:PORT" (or ":PORT", "PORT", "localhost:PORT"); only loopback is accepted.
core::Result<uint16_t> ParseListenAddress(const std::string& text);

}  // namespace bridge
