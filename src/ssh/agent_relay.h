#pragma once
// What the server may ask of the local agent through a forwarded agent channel. The agent
// protocol is a stream of messages (a 4-byte length, a type byte, the body); the relay looks
// at each request the server sends before it reaches the agent. Listing identities and
// signing are relayed, as are the protocol extensions "session-bind@openssh.com" and "query"
// (binding only narrows what a key may sign). Adding, removing or locking keys is not: a
// remote root user must not change the user's agent. A message longer than kMaxMessage, or
// an empty one, is refused too; a refusal ends the channel.
#include <cstdint>
#include <string>
#include <string_view>

namespace ssh {

class AgentRequestFilter {
 public:
  // OpenSSH's own agent refuses longer messages as well.
  static constexpr uint32_t kMaxMessage = 256 * 1024;
  // Takes the next bytes the server sent toward the agent, in order and split anywhere.
  // False once a request was refused (and from then on).
  bool Feed(std::string_view bytes);
  // Why the last refusal happened, for the log ("message too long", "request type 19", ...).
  const std::string& Why() const { return why_; }

 private:
  size_t HeadWanted() const;  // bytes of the head needed to decide on the current message
  bool Decide();              // on a complete head: true to relay the message
  std::string head_;          // the start of the current message, until the decision
  uint64_t left_ = 0;         // bytes of the current message still to pass once decided
  bool refused_ = false;
  std::string why_;
};

}  // namespace ssh
