/*
 * Reads and writes the agent endpoint's settings as strings in the store's settings table. Enabled
 * and Port turn a missing or malformed value into off or 7333 instead of an error. Token separates
 * a missing setting from a failed read, so only a missing one makes and stores a new token.
 */
#include "mcp/settings.h"

#include <fmt/format.h>
#include <openssl/crypto.h>

#include <charconv>

#include "core/uuid.h"
#include "mcp/orchestrator.h"
#include "mcp/tools.h"
#include "store/errors.h"
#include "store/settings_repo.h"

namespace mcp {

namespace {
constexpr const char* kEnabledKey = "mcp_enabled";
constexpr const char* kPortKey = "mcp_port";
constexpr const char* kTokenKey = "mcp_token";
}  // namespace

std::string NewToken() {
  std::string raw = core::RandomBytes(24);
  std::string out;
  out.reserve(48);
  // Two lowercase hex digits per byte, so 24 bytes give 48 characters; for example, byte 0x0a
  // appends "0a".
  for (unsigned char c : raw) out += fmt::format("{:02x}", c);
  OPENSSL_cleanse(raw.data(), raw.size());
  return out;
}

bool Enabled() {
  auto v = store::GetSetting(kEnabledKey);
  // Only "1" is on.
  return v && *v == "1";
}

core::Status SetEnabled(bool on) { return store::SetSetting(kEnabledKey, on ? "1" : "0"); }

int64_t Port() {
  auto v = store::GetSetting(kPortKey);
  if (!v || v->empty()) return kDefaultPort;
  int64_t port = 0;
  auto [p, ec] = std::from_chars(v->data(), v->data() + v->size(), port);
  // The whole text must parse and lie in range: "80x", "0" and "70000" all fall back to 7333.
  if (ec != std::errc() || p != v->data() + v->size() || port < 1 || port > 65535) {
    return kDefaultPort;
  }
  return port;
}

core::Status SetPort(int64_t port) {
  if (port < 1 || port > 65535) return core::Fail(fmt::format("端口超出范围: {}", port));
  return store::SetSetting(kPortKey, std::to_string(port));
}

core::Result<std::string> Token() {
  auto v = store::GetSetting(kTokenKey);
  if (v && !v->empty()) return *v;
  if (!v && !store::IsSettingNotFound(v.error())) {
    return core::FailWrap("读取 MCP 令牌失败", v.error());
  }
  std::string t = NewToken();
  if (auto st = store::SetSetting(kTokenKey, t); !st) {
    return core::FailWrap("保存 MCP 令牌失败", st.error());
  }
  return t;
}

core::Result<std::string> RegenerateToken() {
  std::string t = NewToken();
  if (auto st = store::SetSetting(kTokenKey, t); !st) return std::unexpected(st.error());
  return t;
}

}  // namespace mcp
