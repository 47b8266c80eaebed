#pragma once
// The SOCKS handshake a dynamic forward serves: versions 5 (no authentication, CONNECT) and 4
// / 4a (CONNECT; a name in 4a is resolved by the server at the far end). Standard library
// only: the parser reads the bytes a client sent so far and says what to do next, so the
// caller owns sockets and time-outs and the fuzz target needs nothing else.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace forward::socks {

// A handshake longer than this is refused (the longest valid one is well under it).
inline constexpr size_t kMaxHandshake = 1024;

struct Request {
  int version = 0;   // 4 or 5
  std::string host;  // a name (resolved by the server) or a numeric address
  uint16_t port = 0;
};

struct Parsed {
  enum class Kind {
    kNeedMore,  // wait for more bytes (after sending method_reply, when set and not yet sent)
    kConnect,   // request complete: open the channel, then answer SuccessReply/FailureReply
    kRefuse,    // answer `reply` (may be empty) and close
  };
  Kind kind = Kind::kNeedMore;
  // SOCKS 5: the method choice to send once, as soon as the greeting is complete.
  std::string method_reply;
  Request request;      // kConnect
  size_t consumed = 0;  // kConnect: bytes of the handshake; anything after is the client's data
  std::string reply;    // kRefuse
  std::string error;    // kRefuse: why, for the log and the forward's last error
};

// Reads the whole handshake received so far (call again with more bytes appended).
Parsed Parse(std::string_view received);

// The answers to a complete request.
std::string SuccessReply(int version);
std::string FailureReply(int version);

}  // namespace forward::socks
