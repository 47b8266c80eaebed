/*
 * Decides whether text about a saved host may reach a model service. CheckHostPolicy reads the
 * host's policy through the reader and, for "local_only", asks IsLocalBaseUrl. IsLocalBaseUrl
 * takes the host out of the URL with UrlHost and matches it against local names and private IPv4
 * and IPv6 ranges.
 */
#include "ai/host_policy.h"

#include <arpa/inet.h>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdint>

#include "store/host.h"

namespace ai {
namespace {

// Lower-cases ASCII only: other bytes, UTF-8 included, pass through unchanged, so the result does
// not depend on the C locale.
std::string Lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) {
    return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  });
  return out;
}

// The host part of an http(s) URL, lower-cased, without brackets; empty when there is none.
std::string UrlHost(std::string_view url) {
  size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) return {};
  std::string s = Lower(url.substr(0, scheme));
  if (s != "http" && s != "https") return {};
  std::string_view rest = url.substr(scheme + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (size_t at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
  // A bracketed IPv6 literal keeps its colons: "[::1]:11434" gives "::1", and a missing ']' gives
  // no host.
  if (rest.starts_with("[")) {
    size_t close = rest.find(']');
    if (close == std::string_view::npos) return {};
    return Lower(rest.substr(1, close - 1));
  }
  return Lower(rest.substr(0, rest.find(':')));
}

bool IsPrivateV4(const std::array<uint8_t, 4>& a) {
  // The mask on a[1] matches 172.16 through 172.31: 31 is 0x1F, which masks to 0x10, while 32
  // masks to 0x20 and fails.
  return a[0] == 127 ||                           // loopback
         a[0] == 10 ||                            // RFC 1918
         (a[0] == 172 && (a[1] & 0xF0) == 16) ||  // RFC 1918
         (a[0] == 192 && a[1] == 168) ||          // RFC 1918
         (a[0] == 169 && a[1] == 254);            // link-local
}

}  // namespace

bool IsLocalBaseUrl(std::string_view url) {
  std::string host = UrlHost(url);
  if (host.empty()) return false;
  // Dropping one trailing dot lets "localhost." match like "localhost".
  if (host.ends_with(".")) host.pop_back();  // a fully qualified name
  if (host == "localhost" || host.ends_with(".localhost") || host.ends_with(".local")) {
    return true;
  }
  std::array<uint8_t, 4> v4{};
  // A dotted IPv4 text is judged only by its range; any other text goes on to the IPv6 parse.
  if (inet_pton(AF_INET, host.c_str(), v4.data()) == 1) return IsPrivateV4(v4);
  std::array<uint8_t, 16> v6{};
  // The zone index, as in "fe80::1%eth0", is cut because inet_pton does not parse it.
  if (host.find('%') != std::string::npos) host.erase(host.find('%'));  // zone index
  if (inet_pton(AF_INET6, host.c_str(), v6.data()) == 1) {
    static constexpr std::array<uint8_t, 16> kLoopback{0, 0, 0, 0, 0, 0, 0, 0,
                                                       0, 0, 0, 0, 0, 0, 0, 1};
    if (v6 == kLoopback) return true;
    if ((v6[0] & 0xFE) == 0xFC) return true;                   // unique local fc00::/7
    if (v6[0] == 0xFE && (v6[1] & 0xC0) == 0x80) return true;  // link-local fe80::/10
    bool mapped = std::all_of(v6.begin(), v6.begin() + 10, [](uint8_t b) { return b == 0; }) &&
                  v6[10] == 0xFF && v6[11] == 0xFF;
    if (mapped) return IsPrivateV4({v6[12], v6[13], v6[14], v6[15]});
  }
  return false;
}

core::Status CheckHostPolicy(HostPolicyReader& reader, const std::string& host_id,
                             const ModelTarget& target) {
  // Local shells allow without reading any policy.
  if (host_id.empty() || host_id == "local") return core::Ok();
  auto policy = reader.AiPolicy(host_id);
  // A host that cannot be read refuses rather than allows.
  if (!policy) return core::FailWrap("读取主机 AI 策略失败", policy.error());
  // A host with no saved record has no policy and allows.
  if (!policy->has_value()) return core::Ok();
  const std::string& p = **policy;
  if (p == store::kAIPolicyDisabled) return core::Fail(kPolicyDisabledText);
  // "local_only" needs both the "ollama" provider and a local URL; any policy value other than the
  // two checked allows.
  if (p == store::kAIPolicyLocalOnly) {
    if (target.provider != "ollama" || !IsLocalBaseUrl(target.base_url)) {
      return core::Fail(
          fmt::format("该主机策略要求仅使用本地模型，当前默认配置为 {}", target.provider));
    }
  }
  return core::Ok();
}

}  // namespace ai
