#pragma once
// Hosts imported from the user's OpenSSH client configuration. Each imported host remembers
// its alias (table ssh_config_hosts), so a second import updates only what the file sets and
// keeps what the user changed here; deleting an imported host marks its alias deleted, so an
// import does not bring it back.
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/error.h"

namespace store {

// The group imported hosts go into (created when missing).
inline constexpr const char* kSshConfigGroup = "ssh_config";
// The reason given for an alias whose host the user deleted.
inline constexpr const char* kSkipDeletedHere = "已在 Velmora 中删除";

// One alias as the file describes it. Fields whose sets_* flag is false are defaults: they
// fill a new host but never overwrite an imported one.
struct SshImportHost {
  std::string alias;
  std::string address;
  int64_t port = 22;
  std::string username;
  std::string identity_file;
  std::string jump_alias;  // the alias of the jump host; empty: direct (or "none")
  bool forward_agent = false;
  bool sets_address = false, sets_port = false, sets_username = false;
  bool sets_identity_file = false, sets_jump = false, sets_forward_agent = false;
};

struct SshImportNote {
  std::string alias;  // empty for a note on the file itself
  std::string reason;
};
// Keys: alias, reason.
void to_json(nlohmann::json& j, const SshImportNote& v);

struct SshImportResult {
  int64_t added = 0;
  int64_t updated = 0;
  int64_t unchanged = 0;
  std::vector<SshImportNote> skipped;  // aliases not imported, with the reason
  std::vector<SshImportNote> notes;    // imported, but with options left out; file faults
};
// Keys: added, updated, unchanged, skipped, notes.
void to_json(nlohmann::json& j, const SshImportResult& v);

// Imports hosts in order (a jump alias before the hosts that name it) in one transaction:
// on any failure nothing is written. A new alias becomes a host named after it in the group
// "ssh_config", with auth type "agent"; a known alias has its set fields updated (address,
// port, user, identity file, jump host, agent forwarding) and keeps everything else; an alias whose
// host was deleted here is skipped with kSkipDeletedHere, and so is every host that jumps through a
// skipped one. Skips and notes are appended to result.
core::Status ImportSshHosts(const std::vector<SshImportHost>& hosts, SshImportResult& result);

}  // namespace store
