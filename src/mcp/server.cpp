/*
 * Starts and stops the listener for agent calls. StartAt reads or creates the bearer token, builds
 * an Endpoint over the tool catalogue and an HttpServer at the port guarded by that token, and
 * publishes both under mu_ only once listening succeeds. Stop takes them out under the lock and
 * stops them outside it, HTTP first, so no new request reaches an endpoint that is being stopped.
 */
#include "mcp/server.h"

#include <fmt/format.h>

#include "bridge/http_server.h"
#include "mcp/settings.h"

namespace mcp {

Server::Server(connection::Manager& mgr, bridge::Emitter* emitter, ServerOptions options,
               core::Logger* log)
    : mgr_(mgr),
      emitter_(emitter),
      options_(std::move(options)),
      log_(log ? *log : core::NewLogger()),
      orch_(mgr, emitter, options_.ports) {}

Server::~Server() { Stop(); }

core::Status Server::Start(const core::Context&) { return StartAt(Port()); }

core::Status Server::StartAt(int64_t port) {
  std::lock_guard lk(mu_);
  if (running_) return core::Ok();
  auto stored = Token();
  if (!stored) return core::FailWrap("MCP 服务启动失败", stored.error());
  std::string token = std::move(*stored);
  ServerIdentity id{"velmora", "Velmora Terminal", options_.version, kInstructions};
  auto endpoint =
      std::make_unique<mcp::Endpoint>(id, BuildTools(mgr_, emitter_, orch_, options_.timings),
                                      options_.endpoint, options_.lifetime);
  bridge::HttpServerOptions ho;
  ho.name = "mcp";
  // Start passes Port(), which is already within 1..65535, so narrowing to uint16_t keeps the
  // value.
  ho.port = static_cast<uint16_t>(port);
  ho.head_timeout = std::chrono::seconds(10);
  bridge::AccessPolicy policy(token, static_cast<uint16_t>(port));
  policy.SetLoopbackOrigins(true);
  policy.SetBearerChallenge(true);
  auto http = std::make_unique<bridge::HttpServer>(ho, std::move(policy), endpoint->Routes());
  std::string addr = fmt::format("{}:{}", "127.0.0.1", port);
  // On a failed listen nothing is published: the endpoint is stopped, running_ stays false and a
  // later Start tries again.
  if (auto st = http->Start(); !st) {
    endpoint->Stop();
    return core::FailWrap(fmt::format("MCP 端口 {} 监听失败", addr), st.error());
  }
  http_ = std::move(http);
  endpoint_ = std::move(endpoint);
  running_ = true;
  port_ = port;
  token_ = std::move(token);
  log_.Info("MCP server 启动", {{"addr", addr}});
  return core::Ok();
}

void Server::Stop() {
  std::unique_ptr<bridge::HttpServer> http;
  std::unique_ptr<mcp::Endpoint> endpoint;
  {
    std::lock_guard lk(mu_);
    http = std::move(http_);
    endpoint = std::move(endpoint_);
    running_ = false;
  }
  // Without a running server, as on a second Stop or in the destructor, nothing is stopped or
  // logged.
  if (!http) return;
  http->Stop();
  endpoint->Stop();  // running calls end; their commands' waits end with them
  log_.Info("MCP server 已停止");
}

core::Status Server::Restart(const core::Context& ctx) {
  Stop();
  return Start(ctx);
}

bool Server::Running() {
  std::lock_guard lk(mu_);
  return running_;
}

std::string Server::Endpoint() { return fmt::format("http://{}:{}", "127.0.0.1", Port()); }

}  // namespace mcp
