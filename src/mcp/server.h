#pragma once
// The agent endpoint's lifecycle: a listener on 127.0.0.1 at the configured port with the
// stored bearer token, started, stopped and restarted from the settings page and at program
// start, and the orchestrator that runs agents' commands.
#include <memory>
#include <mutex>
#include <string>

#include "bridge/emitter.h"
#include "connection/session_manager.h"
#include "core/context.h"
#include "core/logger.h"
#include "mcp/endpoint.h"
#include "mcp/orchestrator.h"

namespace bridge {
class HttpServer;
}

namespace mcp {

inline constexpr const char* kInstructions =
    "Drive Velmora's terminal sessions. Use list_terminals to see open sessions and "
    "open_terminal to create one, then exec to run commands (they appear live in the user's "
    "terminal). Risky commands pause for the user to confirm.";

struct ServerOptions {
  std::string version;  // announced to clients
  OrchestratorPorts ports;
  EndpointOptions endpoint;
  ToolTimings timings;
  // The application's lifetime: agent calls end with it.
  core::Context lifetime = core::Context::Background();
};

class Server {
 public:
  Server(connection::Manager& mgr, bridge::Emitter* emitter, ServerOptions options,
         core::Logger* log = nullptr);
  ~Server();  // Stop()
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Listens at the configured port: "MCP 端口 %s 监听失败: %w". Running already: nothing.
  core::Status Start(const core::Context& ctx);
  void Stop();
  core::Status Restart(const core::Context& ctx);
  bool Running();
  // "http://127.0.0.1:<configured port>".
  std::string Endpoint();

  void RespondConfirm(const std::string& id, bool approved) { orch_.RespondConfirm(id, approved); }
  void ForceUnlock(const std::string& session_id) { orch_.ForceUnlock(session_id); }
  Orchestrator& orchestrator() { return orch_; }
  ActivityLog* Activity() { return options_.ports.activity; }

 private:
  core::Status StartAt(int64_t port);

  connection::Manager& mgr_;
  bridge::Emitter* emitter_;
  const ServerOptions options_;
  core::Logger& log_;
  Orchestrator orch_;

  std::mutex mu_;  // guards http_, endpoint_, running_, port_, token_ (not held while stopping)
  std::unique_ptr<bridge::HttpServer> http_;
  std::unique_ptr<mcp::Endpoint> endpoint_;
  bool running_ = false;
  int64_t port_ = 0;
  std::string token_;
};

}  // namespace mcp
