#pragma once
// ssh:// links given on the command line or handed over by a second start of the program.
// A link names an address to open a tab to and nothing else: no options, no path, no command.
// Everything in it comes from outside (a browser, another program), so it is read strictly:
//   ssh://[user@]host[:port][/]
// user: letters, digits, '.', '_' and '-', not starting with '-', at most 64 bytes;
// host: a DNS name (letters, digits, '-', '.'; no label starting with '-'), an IPv4 address,
//       or an IPv6 address in brackets; at most 253 bytes;
// port: 1 to 65535 (22 when absent).
// The whole link is at most 1 KiB of printable ASCII (no blanks, no control characters).
#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.h"

namespace app {

struct SshLink {
  std::string user;  // empty when the link names none
  std::string host;  // without brackets for IPv6
  uint16_t port = 22;
};

inline constexpr size_t kMaxSshLinkBytes = 1024;

// Errors name what is wrong ("ssh 链接无效: …"); nothing past the first fault is read.
core::Result<SshLink> ParseSshLink(std::string_view link);

// The link in its one canonical spelling (what a second start hands to the first).
std::string FormatSshLink(const SshLink& link);

}  // namespace app
