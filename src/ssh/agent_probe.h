#pragma once
// A first look at the agent behind SSH_AUTH_SOCK before libssh talks to it: libssh's agent
// client blocks on the socket without a time limit, so a stale socket, a listener that never
// answers or one that answers garbage is found here, within a bound, and skipped.
#include <chrono>
#include <string>

#include "core/error.h"

namespace ssh {

// Connects to the socket, asks for the list of identities and reads the answer's head.
// The number of identities, or an error saying what is wrong ("无法连接 SSH Agent: ...",
// "SSH Agent 无应答", "SSH Agent 应答无效").
core::Result<uint32_t> ProbeAgent(const std::string& socket_path,
                                  std::chrono::milliseconds limit = std::chrono::seconds(2));

}  // namespace ssh
