#pragma once
// McpBind: the agent endpoint's status and settings for the settings page, the consent
// answers and the forced unlock, and the activity log.
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "bridge/registry.h"
#include "core/error.h"
#include "mcp/policy.h"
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
  std::string risk_policy;       // the policy in force
  std::string risk_policy_note;  // why it is not the stored one; empty when it is
};
// Keys: enabled, running, host, port, token, endpoint, riskPolicy, riskPolicyNote.
void to_json(nlohmann::json& j, const McpStatus& v);

class McpBind {
 public:
  McpBind(mcp::Server& server, mcp::RiskPolicyState& policy) : server_(server), policy_(policy) {}

  // Fails when the token cannot be read (never replacing it then).
  core::Result<McpStatus> GetMcpStatus();
  // Stores the switch, then starts (its error is returned; the switch stays stored) or stops.
  core::Status SetMcpEnabled(bool on);
  // Stores the port; when the server is switched on it (re)starts there, also after it had
  // failed to start (the restart's error is returned).
  core::Status SetMcpPort(int64_t port);
  // A running server restarts so only the new token is accepted.
  core::Result<std::string> RegenerateMcpToken();
  // The only way the policy changes while the program runs.
  core::Status SetMcpRiskPolicy(const std::string& policy);
  // The tab's "允许外部 AI 访问" switch (off for every new tab): while on, agents may read,
  // type into and close it, and exec in it follows the policy. Announced as
  // "mcp:terminal:shared"; "会话不存在或已断开: <id>" for a tab that is gone.
  core::Status SetTerminalShared(const std::string& session_id, bool shared);
  std::vector<std::string> ListSharedTerminals();
  void RespondMcpConfirm(const std::string& id, bool approved);
  void ForceUnlockSession(const std::string& session_id);
  core::Result<std::vector<mcp::Activity>> ListMcpActivity(int64_t limit);
  core::Status ClearMcpActivity();

  // Registers "McpBind.<Operation>" for every operation above.
  void Register(bridge::Registry& r);

 private:
  mcp::Server& server_;
  mcp::RiskPolicyState& policy_;
};

}  // namespace bindings
