#include "app/ssh_link.h"

#include <algorithm>

#include <fmt/format.h>

namespace app {
namespace {

// Every parse error has the same prefix, followed by the specific reason.
core::Error Bad(std::string_view why) { return core::Error(fmt::format("ssh 链接无效: {}", why)); }

bool IsAlnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool ValidUser(std::string_view u) {
  if (u.empty() || u.size() > 64 || u.front() == '-') return false;
  return std::all_of(u.begin(), u.end(),
                     [](char c) { return IsAlnum(c) || c == '.' || c == '_' || c == '-'; });
}

bool ValidDnsName(std::string_view h) {
  if (h.empty() || h.size() > 253) return false;
  size_t start = 0;
  // Walks the dot-separated labels. With "a.b." it checks "a", then "b", then meets the empty
  // label at the end and returns true. With ".a" or "a..b" it meets an empty label earlier and
  // returns false.
  while (start <= h.size()) {
    size_t dot = h.find('.', start);
    std::string_view label = h.substr(start, dot == std::string_view::npos ? h.npos : dot - start);
    // A trailing dot (fully qualified) leaves one empty label at the end; any other is a fault.
    if (label.empty()) return dot == std::string_view::npos && start == h.size() && start > 0;
    if (label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    if (!std::all_of(label.begin(), label.end(), [](char c) { return IsAlnum(c) || c == '-'; }))
      return false;
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
  return false;
}

bool ValidIpv6(std::string_view h) {
  // Checks only length, characters and the presence of at least one colon; "::1" and "fe80::1"
  // both pass.
  if (h.size() < 2 || h.size() > 45) return false;
  return std::all_of(h.begin(), h.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') ||
           c == ':' || c == '.';
  }) && h.find(':') != std::string_view::npos;
}

}  // namespace

core::Result<SshLink> ParseSshLink(std::string_view link) {
  if (link.size() > kMaxSshLinkBytes) return std::unexpected(Bad("过长"));
  for (unsigned char c : link) {
    // Bytes are read as unsigned, so every byte from 0x7f up, which includes all UTF-8 lead and
    // continuation bytes, is refused.
    if (c <= 0x20 || c >= 0x7f) return std::unexpected(Bad("含有空白、控制字符或非 ASCII 字符"));
  }
  constexpr std::string_view kScheme = "ssh://";
  if (link.size() < kScheme.size() ||
      !std::equal(kScheme.begin(), kScheme.end(), link.begin(),
                  [](char a, char b) { return a == (b >= 'A' && b <= 'Z' ? b + 32 : b); })) {
    return std::unexpected(Bad("必须以 ssh:// 开头"));
  }
  std::string_view rest = link.substr(kScheme.size());
  if (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
  if (rest.find_first_of("/?#;,%\\") != std::string_view::npos)
    return std::unexpected(Bad("只能包含用户、主机和端口"));
  if (rest.empty()) return std::unexpected(Bad("缺少主机"));

  SshLink out;
  if (size_t at = rest.find('@'); at != std::string_view::npos) {
    std::string_view user = rest.substr(0, at);
    if (!ValidUser(user)) return std::unexpected(Bad("用户名无效"));
    out.user = std::string(user);
    rest = rest.substr(at + 1);
    // A second '@' would end up inside the host, so it is reported as a bad user name.
    if (rest.find('@') != std::string_view::npos) return std::unexpected(Bad("用户名无效"));
  }

  std::string_view host, port;
  if (!rest.empty() && rest.front() == '[') {
    size_t close = rest.find(']');
    if (close == std::string_view::npos) return std::unexpected(Bad("IPv6 地址缺少 ]"));
    // Brackets are stripped: "[::1]:2222" gives host "::1" and port "2222".
    host = rest.substr(1, close - 1);
    if (!ValidIpv6(host)) return std::unexpected(Bad("主机无效"));
    std::string_view after = rest.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return std::unexpected(Bad("主机无效"));
      port = after.substr(1);
      if (port.empty()) return std::unexpected(Bad("端口无效"));
    }
  } else {
    // Without brackets the first ':' splits the host from the port. "fe80::1" therefore gives port
    // ":1", which the digit check refuses.
    size_t colon = rest.find(':');
    host = rest.substr(0, colon);
    if (colon != std::string_view::npos) {
      port = rest.substr(colon + 1);
      if (port.empty()) return std::unexpected(Bad("端口无效"));
    }
    if (!ValidDnsName(host)) return std::unexpected(Bad("主机无效"));
  }
  out.host = std::string(host);

  if (!port.empty()) {
    if (port.size() > 5 || !std::all_of(port.begin(), port.end(),
                                        [](char c) { return c >= '0' && c <= '9'; }))
      return std::unexpected(Bad("端口无效"));
    // The limit of five digits keeps stoul from overflowing. 99999, 0 and "00000" pass the digit
    // check and are then caught by the range check.
    unsigned long n = std::stoul(std::string(port));
    if (n < 1 || n > 65535) return std::unexpected(Bad("端口无效"));
    out.port = static_cast<uint16_t>(n);
  }
  return out;
}

std::string FormatSshLink(const SshLink& link) {
  // A host containing a colon gets its brackets back so the port that follows stays separate.
  std::string host = link.host.find(':') != std::string::npos ? "[" + link.host + "]" : link.host;
  std::string user = link.user.empty() ? "" : link.user + "@";
  return fmt::format("ssh://{}{}:{}", user, host, link.port);
}

}  // namespace app
