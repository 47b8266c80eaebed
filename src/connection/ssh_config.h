#pragma once
// The user's OpenSSH client configuration (~/.ssh/config, ssh_config(5)) read for import:
// every concrete alias of the `Host` lines with the options that apply to it, evaluated as ssh
// does (`Host` patterns with `*`, `?` and `!`, first obtained value wins, wildcard blocks act
// as defaults, `Include` inline with globs relative to ~/.ssh, `Match` blocks skipped).
// Standard library only: files and globs come through the caller, so the parser can run
// against an in-memory tree (tests, fuzzing).
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace connection::ssh_config {

inline constexpr size_t kMaxFileBytes = size_t{4} << 20;    // one file
inline constexpr size_t kMaxTotalBytes = size_t{16} << 20;  // all files together
inline constexpr size_t kMaxLineBytes = 16 * 1024;
inline constexpr size_t kMaxIncludeDepth = 16;
inline constexpr size_t kMaxFiles = 256;
inline constexpr size_t kMaxHosts = 10000;

struct Host {
  std::string alias;
  std::string host_name;  // HostName (with %h and %% expanded); the alias when unset
  int port = 22;
  std::string user;                         // empty when unset
  std::vector<std::string> identity_files;  // as written (~ not expanded), in order
  std::string proxy_jump;                   // empty when unset; "none" when cleared
  std::optional<bool> forward_agent;
  // Which of the fields the file sets (a re-import changes only these).
  bool sets_host_name = false, sets_port = false, sets_user = false;
  bool sets_identity_file = false, sets_proxy_jump = false;
  // Options that apply to the alias but are not imported (ProxyCommand, LocalForward, ...).
  std::vector<std::string> unsupported;
};

struct Issue {
  std::string file;
  size_t line = 0;  // 0: the whole file
  std::string message;
};

struct Config {
  std::vector<Host> hosts;  // concrete aliases in the order they first appear
  std::vector<Issue> issues;
};

// The file's text; none when it cannot be read. `too_big` is set for a file over the bound.
using ReadFile = std::function<std::optional<std::string>(const std::string& path)>;
// The paths a glob names, sorted; a pattern without glob characters names itself.
using Glob = std::function<std::vector<std::string>(const std::string& pattern)>;

// Reads `path` (a user configuration: relative Include paths are under home/.ssh).
Config Parse(const std::string& path, const std::string& home, const ReadFile& read,
             const Glob& glob);

// ssh_config(5) pattern lists: true when some pattern matches `name` and no negated one does.
bool MatchPatternList(std::string_view name, const std::vector<std::string>& patterns);

}  // namespace connection::ssh_config
