#pragma once
// Saved port forwards of hosts (table forwards): local (-L), remote (-R) and dynamic (-D)
// rules, each belonging to one saved host and deleted with it. The rules are checked before
// they get here (forward/rule.h); this file only stores them.
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/error.h"

namespace store {

inline constexpr const char* kForwardLocal = "local";
inline constexpr const char* kForwardRemote = "remote";
inline constexpr const char* kForwardDynamic = "dynamic";

struct ForwardRule {
  std::string id;
  std::string host_id;
  std::string kind;          // "local", "remote" or "dynamic"
  std::string bind_address;  // here (local, dynamic) or on the server (remote)
  int64_t bind_port = 0;
  std::string target_host;  // empty for dynamic
  int64_t target_port = 0;  // 0 for dynamic
  bool auto_start = false;
  bool allow_non_loopback = false;  // the user confirmed a bind address open to the network
  std::string name;
};
// Keys: id, hostId, kind, bindAddress, bindPort, targetHost, targetPort, autoStart,
// allowNonLoopback, name.
void to_json(nlohmann::json& j, const ForwardRule& v);

// The host's rules, by name then id.
core::Result<std::vector<ForwardRule>> ListForwards(const std::string& host_id);
// Every rule of every host.
core::Result<std::vector<ForwardRule>> ListAllForwards();
// "转发规则不存在: <id>" for an unknown id.
core::Result<ForwardRule> GetForward(const std::string& id);
// Inserts (empty id: a new UUID) or replaces the rule; answers its id. The host must exist:
// "主机不存在: <id>". An id of another host's rule is refused.
core::Result<std::string> SaveForward(const ForwardRule& rule);
// Deleting an unknown id is no error.
core::Status DeleteForward(const std::string& id);

}  // namespace store
