/*
 * Decides from the Host, Origin and Authorization header values whether a request may proceed, and
 * maps each verdict to an HTTP status and text. The checks run in a fixed order: host, then
 * origin, then token. A request with a bad host is reported as kBadHost even when its token is
 * wrong.
 */
#include "bridge/access_policy.h"

#include <openssl/crypto.h>

#include <fmt/format.h>

namespace bridge {

bool SameSecret(std::string_view a, std::string_view b) {
  // Two empty values never match, so an empty token_ refuses every bearer value.
  return a.size() == b.size() && !a.empty() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

bool IsLoopbackOrigin(std::string_view origin) {
  std::string_view rest;
  if (origin.starts_with("http://")) {
    rest = origin.substr(7);
  } else if (origin.starts_with("https://")) {
    rest = origin.substr(8);
  } else {
    return false;
  }
  std::string_view host_part;
  for (std::string_view h : {std::string_view("127.0.0.1"), std::string_view("localhost"),
                             std::string_view("[::1]")}) {
    if (rest.starts_with(h)) host_part = h;
  }
  if (host_part.empty()) return false;
  std::string_view port = rest.substr(host_part.size());
  if (port.empty()) return true;
  if (port[0] != ':' || port.size() < 2 || port.size() > 6) return false;
  for (char c : port.substr(1)) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

AccessVerdict AccessPolicy::Check(std::string_view host, std::string_view origin,
                                  bool origin_present, std::string_view authorization,
                                  bool needs_token) const {
  const std::string p = std::to_string(port_);
  if (host != "127.0.0.1:" + p && host != "localhost:" + p) return AccessVerdict::kBadHost;
  bool own_origin = origin == "http://127.0.0.1:" + p || origin == "http://localhost:" + p;
  // origin_present separates a missing header from an empty one. An Origin header that was sent
  // but is empty matches neither rule and is refused.
  if (origin_present && !own_origin && !(loopback_origins_ && IsLoopbackOrigin(origin))) {
    return AccessVerdict::kBadOrigin;
  }
  if (!needs_token) return AccessVerdict::kAllow;
  constexpr std::string_view kBearer = "Bearer ";
  // The scheme is case-sensitive, and at least one byte must follow "Bearer ".
  if (authorization.size() > kBearer.size() && authorization.substr(0, kBearer.size()) == kBearer &&
      SameSecret(authorization.substr(kBearer.size()), token_)) {
    return AccessVerdict::kAllow;
  }
  return AccessVerdict::kNoToken;
}

unsigned AccessPolicy::StatusFor(AccessVerdict v) {
  return v == AccessVerdict::kNoToken ? 401 : v == AccessVerdict::kAllow ? 200 : 403;
}

const char* AccessPolicy::TextFor(AccessVerdict v) {
  switch (v) {
    case AccessVerdict::kBadHost: return "forbidden: host";
    case AccessVerdict::kBadOrigin: return "forbidden: origin";
    case AccessVerdict::kNoToken: return "unauthorized";
    case AccessVerdict::kAllow: break;
  }
  // kAllow is no refusal, so it has no text.
  return "";
}

}  // namespace bridge
