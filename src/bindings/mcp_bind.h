#pragma once
// McpBind: the agent endpoint's status and settings for the settings page, the consent
// answers and the forced unlock, and the activity log.
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "bridge/registry.h"
#include "core/error.h"
#include "mcp/ports.h"
#include "mcp/server.h"

namespace bindings {

struct McpStatus {
  bool enabled = false;
  bool running = false;
  std::string host = "127.0.0.1";
  int64_t port = 0;
  std::string token;
  std::string endpoint;
  std::string risk_policy;
};
// Keys: enabled, running, host, port, token, endpoint, riskPolicy.
void to_json(nlohmann::json& j, const McpStatus& v);

class McpBind {
 public:
  explicit McpBind(mcp::Server& server) : server_(server) {}

  McpStatus GetMcpStatus();
  // Stores the switch, then starts (its error is returned; the switch stays stored) or stops.
  core::Status SetMcpEnabled(bool on);
  // Stores the port; a running server moves to it (the restart's error is returned).
  core::Status SetMcpPort(int64_t port);
  // A running server restarts so only the new token is accepted.
  core::Result<std::string> RegenerateMcpToken();
  core::Status SetMcpRiskPolicy(const std::string& policy);
  void RespondMcpConfirm(const std::string& id, bool approved);
  void ForceUnlockSession(const std::string& session_id);
  core::Result<std::vector<mcp::Activity>> ListMcpActivity(int64_t limit);
  core::Status ClearMcpActivity();

  // Registers "McpBind.<Operation>" for every operation above.
  void Register(bridge::Registry& r);

 private:
  mcp::Server& server_;
};

}  // namespace bindings
