#pragma once
// The HTTP core shared by the loopback faces (the bridge for the page, the endpoint for
// outside agents): one listener on 127.0.0.1 with its own I/O thread, connections with
// time-outs and limits, the access policy checked from each request head, and a route table.
//
// A connection's life, and every way it ends ([end] in the source):
//   head   wait for the next request head: head_timeout for the first request, idle_timeout
//          between keep-alive requests; a head over header_limit gets 431.          [end] 1
//   check  route, access policy and method from the head alone; refusals (401/403/404/405,
//          413 for a body over the route's limit) are answered and the connection closes
//          without reading the body.                                                 [end] 2
//   body   the body, within body_timeout and the route's limit.                     [end] 3
//   handle the route's handler answers once, from any thread.
//   write  the answer, within write_timeout; then back to head, or closed.          [end] 4
//   stream an event stream: written until either side closes it, each write within
//          write_timeout; a stream closed from our side (backlog, stop) closes the
//          socket at once, even with a write still stuck.                           [end] 5
//   Stop() closes every connection.                                                  [end] 6
// Accepting past max_connections closes the new socket at once. Connections that have not yet
// shown the token have their own, smaller cap: past it, the oldest of them is closed to make
// room (a new connection cannot show its token before it is read), so idle clients without
// the token never starve those with it. A failing accept (out of descriptors) backs off
// instead of spinning. A connection leaves both counts when its socket closes.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "bridge/access_policy.h"
#include "bridge/http_route.h"
#include "core/error.h"

namespace bridge {

struct HttpServerOptions {
  std::string name = "http";  // names the face in log records
  uint16_t port = 0;          // 0: a free port
  size_t max_connections = 256;
  // Connections that have not yet sent a request carrying the token.
  size_t max_unauthenticated = 64;
  size_t header_limit = 16 * 1024;
  std::chrono::milliseconds head_timeout{10'000};
  std::chrono::milliseconds idle_timeout{60'000};
  std::chrono::milliseconds body_timeout{30'000};
  std::chrono::milliseconds write_timeout{60'000};
};

class HttpServer {
 public:
  HttpServer(HttpServerOptions options, AccessPolicy policy, RouteTable routes);
  ~HttpServer();  // Stop()
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Binds 127.0.0.1:port and starts serving on the server's own I/O thread.
  core::Status Start();
  // Stops accepting, closes every connection and joins the I/O thread. Handlers still
  // running may call Respond afterwards: the answer is dropped.
  void Stop();

  uint16_t Port() const;
  // Connections open right now (event streams included).
  size_t Connections() const;
  const AccessPolicy& Policy() const;

  class Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace bridge
