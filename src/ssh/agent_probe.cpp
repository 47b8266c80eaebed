/*
 * Connects to a Unix socket without blocking, sends one request-identities message and reads back
 * only the answer's nine-byte head: its length, its type and the identity count. One deadline,
 * computed at the start, bounds every wait, so connecting, sending and receiving together take no
 * longer than limit_ms. WaitFor polls until that deadline and retries after EINTR. The count is
 * returned only once the type and length pass their checks; the identity bodies are never read.
 */
#include "ssh/agent_probe.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace ssh {
namespace {

using Clock = std::chrono::steady_clock;

constexpr unsigned char kRequestIdentities = 11;
constexpr unsigned char kIdentitiesAnswer = 12;
// Far above any real identity list; a longer answer is not an agent's.
constexpr uint32_t kMaxAnswerBytes = 256 * 1024;

// Closes the socket on every return path, including failures partway through the exchange.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) close(fd);
  }
};

// Waits for `events` until the limit; false when it passed.
bool WaitFor(int fd, short events, Clock::time_point limit) {
  while (true) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(limit - Clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, events, 0};
    int n = poll(&p, 1, static_cast<int>(left.count()));
    if (n > 0) return true;
    if (n < 0 && errno != EINTR) return false;
  }
}

}  // namespace

core::Result<uint32_t> ProbeAgent(const std::string& socket_path,
                                  std::chrono::milliseconds limit_ms) {
  const auto limit = Clock::now() + limit_ms;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The zeroed addr must keep one byte for the terminating zero, hence the >= check.
  if (socket_path.empty() || socket_path.size() >= sizeof addr.sun_path) {
    return core::Fail("无法连接 SSH Agent: 套接字路径无效");
  }
  std::memcpy(addr.sun_path, socket_path.data(), socket_path.size());
  Fd s;
  s.fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (s.fd < 0) return core::Fail(fmt::format("无法连接 SSH Agent: {}", std::strerror(errno)));
  if (connect(s.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    // A nonblocking connect may report EINPROGRESS, or EAGAIN on a busy listener; once the socket
    // is writable, the connect counts as done.
    if (errno != EINPROGRESS && errno != EAGAIN) {
      return core::Fail(fmt::format("无法连接 SSH Agent: {}", std::strerror(errno)));
    }
    if (!WaitFor(s.fd, POLLOUT, limit)) return core::Fail("SSH Agent 无应答");
  }
  // A big-endian length of 1, then the one-byte message type.
  const unsigned char req[5] = {0, 0, 0, 1, kRequestIdentities};
  size_t sent = 0;
  while (sent < sizeof req) {
    // MSG_NOSIGNAL makes a closed peer an EPIPE error rather than a SIGPIPE.
    ssize_t n = send(s.fd, req + sent, sizeof req - sent, MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<size_t>(n);
    } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
      if (!WaitFor(s.fd, POLLOUT, limit)) return core::Fail("SSH Agent 无应答");
    } else {
      return core::Fail(fmt::format("无法连接 SSH Agent: {}", std::strerror(errno)));
    }
  }
  // Length (4), type (1), identity count (4); a wrong type is refused as soon as it is read.
  unsigned char head[9];
  size_t got = 0;
  while (got < sizeof head) {
    // Checked at the top of the loop, so a wrong type fails at once instead of waiting for the
    // remaining bytes.
    if (got >= 5 && head[4] != kIdentitiesAnswer) return core::Fail("SSH Agent 应答无效");
    ssize_t n = recv(s.fd, head + got, sizeof head - got, 0);
    if (n > 0) {
      got += static_cast<size_t>(n);
    } else if (n == 0) {
      return core::Fail("SSH Agent 应答无效");
    } else if (errno == EAGAIN || errno == EINTR) {
      if (!WaitFor(s.fd, POLLIN, limit)) return core::Fail("SSH Agent 无应答");
    } else {
      return core::Fail(fmt::format("无法连接 SSH Agent: {}", std::strerror(errno)));
    }
  }
  const uint32_t len =
      (uint32_t{head[0]} << 24) | (uint32_t{head[1]} << 16) | (uint32_t{head[2]} << 8) | head[3];
  const uint32_t count =
      (uint32_t{head[5]} << 24) | (uint32_t{head[6]} << 16) | (uint32_t{head[7]} << 8) | head[8];
  // At most len/8 identities are accepted: for example, a len of 21 allows a count of 2.
  if (head[4] != kIdentitiesAnswer || len < 5 || len > kMaxAnswerBytes || count > len / 8) {
    return core::Fail("SSH Agent 应答无效");
  }
  return count;
}

}  // namespace ssh
