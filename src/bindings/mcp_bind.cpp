/*
 * Serves the settings page's agent-endpoint controls by combining the stored settings in
 * mcp/settings with the live mcp::Server and the risk-policy state. Each setter stores its value
 * before touching the server. A start or restart failure therefore leaves the new setting saved
 * and reports only the server's error. Terminal sharing, consent answers, forced unlocks and the
 * activity log pass through to the server. A server without an activity log answers the log calls
 * as empty.
 */
#include "bindings/mcp_bind.h"

#include "mcp/settings.h"

namespace bindings {

void to_json(nlohmann::json& j, const McpStatus& v) {
  // Struct fields map to camelCase keys. GetMcpStatus never fills host, so there it carries the
  // struct's default address.
  j = nlohmann::json{{"enabled", v.enabled},
                     {"running", v.running},
                     {"host", v.host},
                     {"port", v.port},
                     {"token", v.token},
                     {"endpoint", v.endpoint},
                     {"riskPolicy", v.risk_policy},
                     {"riskPolicyNote", v.risk_policy_note}};
}

core::Result<McpStatus> McpBind::GetMcpStatus() {
  McpStatus s;
  s.enabled = mcp::Enabled();
  s.running = server_.Running();
  s.port = mcp::Port();
  auto token = mcp::Token();
  // A token that cannot be read fails the whole status rather than answering an empty token.
  if (!token) return std::unexpected(token.error());
  s.token = std::move(*token);
  s.endpoint = server_.Endpoint();
  s.risk_policy = policy_.Get();
  s.risk_policy_note = policy_.Note();
  return s;
}

core::Status McpBind::SetMcpEnabled(bool on) {
  if (auto st = mcp::SetEnabled(on); !st) return st;
  if (on) return server_.Start(core::Context::Background());
  // Stopping reports no error, so switching off succeeds once the switch is stored.
  server_.Stop();
  return core::Ok();
}

core::Status McpBind::SetMcpPort(int64_t port) {
  if (auto st = mcp::SetPort(port); !st) return st;
  // Switched on but stopped (the old port was taken, say): the new port is the user's way
  // out, so it starts there.
  if (server_.Running() || mcp::Enabled()) return server_.Restart(core::Context::Background());
  return core::Ok();
}

core::Result<std::string> McpBind::RegenerateMcpToken() {
  auto t = mcp::RegenerateToken();
  if (!t) return t;
  // A stopped server is left stopped. A failed restart answers its error even though the new token
  // is already stored.
  if (server_.Running()) {
    if (auto st = server_.Restart(core::Context::Background()); !st) {
      return std::unexpected(st.error());
    }
  }
  return t;
}

core::Status McpBind::SetMcpRiskPolicy(const std::string& policy) { return policy_.Set(policy); }

core::Status McpBind::SetTerminalShared(const std::string& session_id, bool shared) {
  return server_.orchestrator().SetShared(session_id, shared);
}

std::vector<std::string> McpBind::ListSharedTerminals() {
  return server_.orchestrator().SharedSessions();
}

void McpBind::RespondMcpConfirm(const std::string& id, bool approved) {
  server_.RespondConfirm(id, approved);
}

void McpBind::ForceUnlockSession(const std::string& session_id) { server_.ForceUnlock(session_id); }

core::Result<std::vector<mcp::Activity>> McpBind::ListMcpActivity(int64_t limit) {
  // A server with no activity log answers an empty list, not an error. ClearMcpActivity below
  // answers success in the same case.
  if (!server_.Activity()) return std::vector<mcp::Activity>{};
  return server_.Activity()->List(limit);
}

core::Status McpBind::ClearMcpActivity() {
  if (!server_.Activity()) return core::Ok();
  return server_.Activity()->Clear();
}

void McpBind::Register(bridge::Registry& r) {
  r.Add("McpBind.GetMcpStatus", [this] { return GetMcpStatus(); });
  r.Add("McpBind.SetMcpEnabled", [this](bool on) { return SetMcpEnabled(on); });
  r.Add("McpBind.SetMcpPort", [this](int64_t port) { return SetMcpPort(port); });
  r.Add("McpBind.RegenerateMcpToken", [this] { return RegenerateMcpToken(); });
  r.Add("McpBind.SetMcpRiskPolicy",
        [this](std::string policy) { return SetMcpRiskPolicy(policy); });
  r.Add("McpBind.RespondMcpConfirm",
        [this](std::string id, bool approved) { RespondMcpConfirm(id, approved); });
  r.Add("McpBind.SetTerminalShared",
        [this](std::string id, bool shared) { return SetTerminalShared(id, shared); });
  r.Add("McpBind.ListSharedTerminals", [this] { return ListSharedTerminals(); });
  r.Add("McpBind.ForceUnlockSession", [this](std::string id) { ForceUnlockSession(id); });
  r.Add("McpBind.ListMcpActivity", [this](int64_t limit) { return ListMcpActivity(limit); });
  r.Add("McpBind.ClearMcpActivity", [this] { return ClearMcpActivity(); });
}

}  // namespace bindings
