#pragma once
// Who may talk to a loopback HTTP face, decided from the request head alone (before any body
// is read): the Host header must name the loopback address and this port (a page of another
// site that rebinds a name to 127.0.0.1 sends its own name), an Origin header, when sent, must
// be this server's own origin, and routes that need it must carry the token as
// "Authorization: Bearer <token>", compared in constant time. No cookie is ever accepted:
// browsers share cookies across every port of 127.0.0.1.
#include <cstdint>
#include <string>
#include <string_view>

namespace bridge {

enum class AccessVerdict {
  kAllow,
  kBadHost,    // 403
  kBadOrigin,  // 403
  kNoToken,    // 401
};

class AccessPolicy {
 public:
  AccessPolicy() = default;
  AccessPolicy(std::string token, uint16_t port) : token_(std::move(token)), port_(port) {}

  void SetPort(uint16_t port) { port_ = port; }
  uint16_t Port() const { return port_; }
  const std::string& Token() const { return token_; }

  // For faces that outside programs use: any loopback origin (any port) passes the Origin
  // rule, and a refused token is answered with "WWW-Authenticate: Bearer".
  void SetLoopbackOrigins(bool on) { loopback_origins_ = on; }
  void SetBearerChallenge(bool on) { bearer_challenge_ = on; }
  bool BearerChallenge() const { return bearer_challenge_; }

  // host, origin, authorization: the header values (empty when absent).
  AccessVerdict Check(std::string_view host, std::string_view origin, bool origin_present,
                      std::string_view authorization, bool needs_token) const;

  // HTTP status and text for a refusal.
  static unsigned StatusFor(AccessVerdict v);
  static const char* TextFor(AccessVerdict v);

 private:
  std::string token_;
  uint16_t port_ = 0;
  bool loopback_origins_ = false;
  bool bearer_challenge_ = false;
};

// "http://127.0.0.1[:port]", "http://localhost[:port]", "http://[::1][:port]" (also https).
bool IsLoopbackOrigin(std::string_view origin);

// Constant-time comparison of two secrets (length is not hidden).
bool SameSecret(std::string_view a, std::string_view b);

}  // namespace bridge
