#pragma once
// The host AI policy gate: whether text about a saved host may go to a given model service.
// "disabled" refuses every call; "local_only" accepts only a local model server (provider
// "ollama" whose base URL names this machine or a private-network address); anything else
// allows. A host that does not exist has no policy; a host that cannot be read refuses.
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace ai {

// How the gate reads a saved host's policy; the app implements it over the host store.
class HostPolicyReader {
 public:
  virtual ~HostPolicyReader() = default;
  // The AIPolicy of the saved host with this id; std::nullopt when no saved host has it;
  // an error when the host could not be read (database unavailable, query failure).
  virtual core::Result<std::optional<std::string>> AiPolicy(const std::string& host_id) = 0;
};

// What the gate looks at of a model configuration.
struct ModelTarget {
  std::string provider;
  std::string base_url;
};

inline constexpr const char* kPolicyDisabledText = "该主机已在设置中禁用 AI 功能";

// No error when the call is allowed. Refusals: kPolicyDisabledText; "该主机策略要求仅使用本地模型，
// 当前默认配置为 <provider>" for "local_only" with a provider other than "ollama" or a base URL
// that is not local; "读取主机 AI 策略失败: <cause>" when the host could not be read. An empty
// host id and "local" (local shells) always allow.
core::Status CheckHostPolicy(HostPolicyReader& reader, const std::string& host_id,
                             const ModelTarget& target);

// True when url's host is localhost (or a name under .localhost), a loopback, RFC 1918,
// link-local or IPv6 unique-local address, or a name ending in ".local".
bool IsLocalBaseUrl(std::string_view url);

}  // namespace ai
