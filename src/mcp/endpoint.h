#pragma once
// The Streamable HTTP face of the agent endpoint: JSON-RPC 2.0 over POST on any path,
// protocol sessions (Mcp-Session-Id) made by initialize, tools/list and tools/call over the
// tool catalogue. Quick calls are answered as application/json; long ones (exec,
// open_terminal) as an event stream that carries notifications/progress while the call waits
// (when the request asked for progress) and then the answer. A client that goes away, or
// cancels the request, ends the call's context.
//
// How an HTTP request ends ([end] in the source):
//   1 refused before parsing: GET (405), bad MCP-Protocol-Version (400), Accept without
//     both JSON and event streams (406), not JSON (415)
//   2 unreadable body (400, parse error), or not a JSON-RPC message (400, invalid request)
//   3 a notification or a response: 202, no body
//   4 no session id (400) or an unknown one (404); DELETE ends the session (200)
//   5 answered as JSON (result or JSON-RPC error)
//   6 answered as an event stream that finishes after the answer, or closes early when the
//     client leaves (the call is cancelled)
#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "bridge/http_route.h"
#include "core/context.h"
#include "core/task_group.h"
#include "core/timer.h"
#include "mcp/tools.h"

namespace mcp {

inline constexpr const char* kLatestProtocol = "2025-11-25";
// Newest first.
inline constexpr const char* kSupportedProtocols[] = {"2025-11-25", "2025-06-18", "2025-03-26"};

struct ServerIdentity {
  std::string name = "velmora";
  std::string title = "Velmora Terminal";
  std::string version;
  std::string instructions;
};

struct EndpointOptions {
  size_t max_body = 4 * 1024 * 1024;
  size_t max_sessions = 256;  // past this, the least recently used session is dropped
  size_t max_calls = 64;      // tool calls running at once
  std::chrono::milliseconds progress_every{5'000};
};

// The protocol version to answer for the one a client asked for.
std::string NegotiateProtocol(const std::string& requested);

class Endpoint {
 public:
  // Calls run under a child of parent (the application's lifetime).
  Endpoint(ServerIdentity identity, std::vector<Tool> tools, EndpointOptions options = {},
           const core::Context& parent = core::Context::Background());
  ~Endpoint();  // Stop()
  Endpoint(const Endpoint&) = delete;
  Endpoint& operator=(const Endpoint&) = delete;

  // "/.well-known/*" answers 404 without the token (so OAuth-capable clients stop looking);
  // every other path reaches the protocol handler.
  bridge::RouteTable Routes();

  // Ends every running call and waits for their threads.
  void Stop();

  size_t Sessions();

 private:
  struct Call;
  struct Session {
    std::string protocol;
    std::chrono::steady_clock::time_point last_used;
    std::map<std::string, std::shared_ptr<Call>> calls;  // request id (JSON text) -> call
  };

  void Handle(bridge::HttpRequest&& req, bridge::Respond respond);
  void HandleRequest(const std::string& session_id, const nlohmann::json& msg,
                     bridge::Respond respond);
  void StartCall(const std::string& session_id, const nlohmann::json& id,
                 const nlohmann::json& params, bridge::Respond respond);
  void EndCall(const std::string& session_id, const std::string& key);
  // While a long call that asked for progress runs, a timer sends each such call a
  // notifications/progress every progress_every; with none, no timer is armed.
  void ArmHeartbeat();
  void Beat();

  const ServerIdentity identity_;
  const std::vector<Tool> tools_;
  const EndpointOptions options_;
  const core::Context lifetime_;

  std::mutex mu_;  // guards sessions_ and running_calls_
  std::map<std::string, Session> sessions_;
  size_t running_calls_ = 0;

  core::TaskGroup calls_{lifetime_};  // tool calls and heartbeats; refuses new ones once stopped

  std::mutex beat_mu_;  // guards heartbeat_ and beat_due_ (never held while a timer is stopped)
  std::unique_ptr<core::Timer> heartbeat_;
  bool beat_due_ = false;  // heartbeat_ is armed and has not fired yet
};

}  // namespace mcp
