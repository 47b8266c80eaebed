#pragma once
// The agent endpoint's settings in the settings table: mcp_enabled, mcp_port, mcp_token. Readers
// fall back to the defaults on missing or invalid values.
#include <cstdint>
#include <string>

#include "core/error.h"

namespace mcp {

inline constexpr int64_t kDefaultPort = 7333;

bool Enabled();
core::Status SetEnabled(bool on);
int64_t Port();
// "端口超出范围: %d" outside 1..65535 (nothing stored).
core::Status SetPort(int64_t port);
// The stored token. Only when no token is stored (no such setting, or an empty one) is a new
// one made, stored and returned. A failed read is never taken for "none": agents would lose
// their token to a passing database error. Errors: "读取 MCP 令牌失败: %w",
// "保存 MCP 令牌失败: %w".
core::Result<std::string> Token();
core::Result<std::string> RegenerateToken();
// mcp_risk_policy is read once at start and kept in memory: mcp/policy.h.

// 48 lowercase hexadecimal characters from 24 random bytes.
std::string NewToken();

}  // namespace mcp
