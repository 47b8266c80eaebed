#pragma once
// Records of saved hosts and their groups (tables hosts and groups). A host sits in the group
// named by group_id and a group under the one named by parent_id; empty means the top level.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/time_text.h"

namespace store {

// HostType values.
inline constexpr const char* kHostTypeSSH = "ssh";
inline constexpr const char* kHostTypeLocal = "local";
// AuthType values.
inline constexpr const char* kAuthPassword = "password";
inline constexpr const char* kAuthPrivateKey = "private_key";
inline constexpr const char* kAuthAgent = "agent";
// AIPolicy values.
inline constexpr const char* kAIPolicyAllowCloud = "allow_cloud";
inline constexpr const char* kAIPolicyLocalOnly = "local_only";
inline constexpr const char* kAIPolicyDisabled = "disabled";

// A saved host as stored and as the page receives it; one field per column.
struct Host {
  std::string id;
  std::string name;
  std::string type;  // "ssh" or "local"
  std::string address;
  int64_t port = 22;
  std::string username;
  std::string auth_type = kAuthPassword;  // "password", "private_key" or "agent"
  std::string group_id;
  std::string jump_host;  // id of the saved host to connect through; empty for direct
  // Auth type "agent": a private key file tried after the agent's identities; empty for none.
  std::string identity_file;
  // The shell session asks the server to pass agent requests back to the local agent.
  bool forward_agent = false;
  std::string remark;
  std::string tags = "[]";  // the tag list as JSON array text
  std::string ai_policy = kAIPolicyAllowCloud;
  int64_t sort_order = 0;
  std::optional<core::SysTime> last_connected_at;
  core::SysTime created_at{};
  core::SysTime updated_at{};
};
// Keys: id, name, type, address, port, username, authType, groupId, jumpHost, identityFile,
// forwardAgent, remark, tags, aiPolicy, sortOrder, lastConnectedAt (null when never), createdAt,
// updatedAt.
void to_json(nlohmann::json& j, const Host& v);
void from_json(const nlohmann::json& j, Host& v);

// The edit form as the page sends it. The three secrets are plaintext: they never leave the
// host service except encrypted, and are never logged.
struct HostInput {
  std::string id;
  std::string name;
  std::string type;
  std::string address;
  int64_t port = 0;
  std::string username;
  std::string auth_type;
  std::string password;
  std::string private_key;
  std::string passphrase;
  std::string group_id;
  std::string jump_host;
  std::string identity_file;
  bool forward_agent = false;
  std::string remark;
  std::optional<std::vector<std::string>> tags;  // absent/null: no list
  std::string ai_policy;
};
// Keys: id, name, type, address, port, username, authType, password, privateKey, passphrase,
// groupId, jumpHost, identityFile, forwardAgent, remark, tags (list of texts or null), aiPolicy.
// Wrong types throw (the bridge turns that into a rejected call).
void to_json(nlohmann::json& j, const HostInput& v);
void from_json(const nlohmann::json& j, HostInput& v);

struct Group {
  std::string id;
  std::string name;
  std::string parent_id;
  int64_t sort_order = 0;
  core::SysTime created_at{};
};
// Keys: id, name, parentId, sortOrder, createdAt.
void to_json(nlohmann::json& j, const Group& v);
void from_json(const nlohmann::json& j, Group& v);

}  // namespace store
