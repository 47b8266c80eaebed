#pragma once
// The user's known_hosts files as OpenSSH writes them (sshd(8), "SSH_KNOWN_HOSTS FILE FORMAT"):
//   [@revoked|@cert-authority] hostnames keytype base64-key [comment]
// hostnames: a comma list of patterns (`*`, `?`, a leading `!` negates; `[host]:port` for
// ports other than 22), or one hashed name `|1|base64-salt|base64-HMAC-SHA1(salt, name)`.
// Reading only: nothing here writes a file. Standard library only; the HMAC comes from the
// caller, so this parser can be fuzzed and tested alone.
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace connection::known_hosts {

// A larger file is refused as a whole (the caller says so); a longer line is skipped.
inline constexpr size_t kMaxFileBytes = size_t{16} << 20;
inline constexpr size_t kMaxLineBytes = size_t{64} << 10;

enum class Marker { kNone, kRevoked, kCertAuthority };

struct Entry {
  Marker marker = Marker::kNone;
  std::string hosts;     // the host field as written
  std::string key_type;  // "ssh-ed25519", "ecdsa-sha2-nistp256", "ssh-rsa", ...
  std::string key_blob;  // the key in SSH wire format (decoded base64)
  size_t line = 0;       // 1-based
};

struct File {
  std::vector<Entry> entries;
  std::vector<size_t> bad_lines;  // 1-based numbers of lines skipped as malformed
};

// Every well-formed line in order; malformed ones (unknown marker, missing fields, bad
// base64, a key whose blob names another type, an overlong line) are listed and skipped.
File Parse(std::string_view text);

// The name a host is looked up by: "host" on port 22, "[host]:port" otherwise; lower case.
std::string LookupName(std::string_view host, int port);

// HMAC-SHA1(key, data), 20 bytes.
using HmacSha1 = std::function<std::string(std::string_view key, std::string_view data)>;

// Whether the entry's host field names `lookup_name` (as LookupName gives it): a hashed name
// by its HMAC, a pattern list when some pattern matches and no negated one does.
bool Matches(const Entry& e, std::string_view lookup_name, const HmacSha1& hmac);

// Host patterns match as HostGlobMatch (connection/host_glob.h) does.

// Standard base64 with optional padding; none when malformed.
std::optional<std::string> DecodeBase64(std::string_view text);

}  // namespace connection::known_hosts
