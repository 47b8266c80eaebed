/*
 * Implements the TCP helpers on POSIX sockets. Numeric addresses are parsed into sockaddr_storage
 * by ParseAddr for ListenTcp and the address checks, while ResolveTcp returns raw socket-address
 * bytes that ConnectStart casts back and connects to. Sockets are created non-blocking and
 * close-on-exec, and waits use poll with an optional second descriptor, usually a WakeFd's
 * eventfd, that ends the wait early. Conditions a caller simply retries come back as sentinels
 * (-1, kTimeout, false); failures come back as errors.
 */
#include "platform/net.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace platform {
namespace {

// Tries IPv4 text first, then IPv6, filling family, network-order port and the matching length; ss
// is zeroed first so the unused fields are zero.
bool ParseAddr(const std::string& address, int port, sockaddr_storage& ss, socklen_t& len) {
  std::memset(&ss, 0, sizeof ss);
  auto* v4 = reinterpret_cast<sockaddr_in*>(&ss);
  if (inet_pton(AF_INET, address.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(static_cast<uint16_t>(port));
    len = sizeof(sockaddr_in);
    return true;
  }
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&ss);
  if (inet_pton(AF_INET6, address.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(static_cast<uint16_t>(port));
    len = sizeof(sockaddr_in6);
    return true;
  }
  return false;
}

}  // namespace

core::Result<int> ListenTcp(const std::string& address, int port, int backlog) {
  sockaddr_storage ss;
  socklen_t len = 0;
  if (!ParseAddr(address, port, ss, len)) {
    return core::Fail(fmt::format("监听地址无效: {}", address));
  }
  int fd = socket(ss.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return core::Fail(fmt::format("无法创建监听套接字: {}", std::strerror(errno)));
  int one = 1;
  // SO_REUSEADDR lets the port be bound again while earlier connections on it are still in
  // TIME_WAIT.
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (ss.ss_family == AF_INET6) setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
  if (bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    // errno is saved before close, which may overwrite it.
    int e = errno;
    close(fd);
    if (e == EADDRINUSE) return core::Fail(fmt::format("端口 {} 已被占用 ({})", port, address));
    return core::Fail(fmt::format("无法监听 {}:{}: {}", address, port, std::strerror(e)));
  }
  if (listen(fd, backlog) != 0) {
    int e = errno;
    close(fd);
    return core::Fail(fmt::format("无法监听 {}:{}: {}", address, port, std::strerror(e)));
  }
  return fd;
}

// After ListenTcp with port 0 this tells which port the kernel picked.
int LocalPort(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return 0;
  if (ss.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  if (ss.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
  return 0;
}

core::Result<int> AcceptTcp(int listen_fd) {
  while (true) {
    // accept4 sets non-blocking and close-on-exec on the new socket itself rather than relying on
    // the listener's flags.
    int fd = accept4(listen_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd >= 0) {
      int one = 1;
      // TCP_NODELAY sends small forwarded writes at once instead of holding them for coalescing.
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      return fd;
    }
    // Interrupted calls and connections aborted before accept are retried; EAGAIN means none is
    // waiting.
    if (errno == EINTR || errno == ECONNABORTED) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return -1;
    // Running out of descriptors or memory gets its own message, apart from a listener that
    // failed.
    if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
      return core::Fail(fmt::format("无法接受连接: {}", std::strerror(errno)));
    }
    return core::Fail(fmt::format("监听失败: {}", std::strerror(errno)));
  }
}

void CloseFd(int fd) {
  if (fd >= 0) close(fd);
}

// shutdown on a listening socket refuses new connections and wakes its pollers, while the
// descriptor stays valid until CloseFd.
void StopListening(int listen_fd) {
  if (listen_fd >= 0) shutdown(listen_fd, SHUT_RDWR);
}

// A non-blocking eventfd counter: any nonzero count makes it readable.
WakeFd::WakeFd() : fd_(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}
WakeFd::~WakeFd() {
  if (fd_ >= 0) close(fd_);
}
// Each Signal adds 1 to the count, which stays readable until Drain.
void WakeFd::Signal() {
  uint64_t one = 1;
  ssize_t n = write(fd_, &one, sizeof one);
  (void)n;  // a full counter is readable already
}

// One read returns the whole count and resets it to zero, so several Signals are undone by one
// Drain; at zero the non-blocking read just fails.
void WakeFd::Drain() {
  uint64_t v;
  ssize_t n = read(fd_, &v, sizeof v);
  (void)n;
}

// The time left is recomputed on each pass, so retries after EINTR or an empty poll return never
// stretch the total wait beyond timeout.
WaitResult WaitReadable(int fd, int wake, std::chrono::milliseconds timeout) {
  using Clock = std::chrono::steady_clock;
  const auto until = Clock::now() + timeout;
  while (true) {
    pollfd p[2] = {{fd, POLLIN, 0}, {wake, POLLIN, 0}};
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
    if (left.count() < 0) left = std::chrono::milliseconds(0);
    // With wake < 0 only the first entry is polled.
    int n = poll(p, wake >= 0 ? 2 : 1, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    if (n > 0) {
      if (wake >= 0 && (p[1].revents & POLLIN)) return WaitResult::kWoken;
      // wake is checked first so a fired wake wins over ready data; any event on fd, error or
      // hang-up included, counts as ready so the caller's read reports it.
      if (p[0].revents) return WaitResult::kReady;
    }
    if (Clock::now() >= until) return WaitResult::kTimeout;
  }
}

// Interrupted reads are retried inside the loop rather than reported as -1.
long RecvSome(int fd, char* buf, size_t n) {
  while (true) {
    ssize_t r = recv(fd, buf, n, 0);
    if (r >= 0) return static_cast<long>(r);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return -1;
    return -2;
  }
}

// Partial sends just advance the view; MSG_NOSIGNAL turns a closed peer into an error instead of a
// SIGPIPE.
bool SendAll(int fd, std::string_view data, int wake, std::chrono::milliseconds timeout) {
  using Clock = std::chrono::steady_clock;
  const auto until = Clock::now() + timeout;
  while (!data.empty()) {
    ssize_t r = send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (r > 0) {
      data.remove_prefix(static_cast<size_t>(r));
      continue;
    }
    if (r < 0 && errno == EINTR) continue;
    // On a full send buffer it polls for writability or the wake within the time left, then tries
    // send again whatever poll returned.
    if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
      if (left.count() <= 0) return false;
      pollfd p[2] = {{fd, POLLOUT, 0}, {wake, POLLIN, 0}};
      int n = poll(p, wake >= 0 ? 2 : 1, static_cast<int>(left.count()));
      if (n > 0 && wake >= 0 && (p[1].revents & POLLIN)) return false;
      continue;
    }
    return false;
  }
  return true;
}

core::Result<std::vector<TcpAddr>> ResolveTcp(const std::string& host, int port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  std::string port_text = std::to_string(port);
  int gai = getaddrinfo(host.c_str(), port_text.c_str(), &hints, &res);
  if (gai != 0) return core::Fail(fmt::format("无法解析 {}: {}", host, gai_strerror(gai)));
  std::vector<TcpAddr> v4, v6;
  for (addrinfo* a = res; a; a = a->ai_next) {
    char text[INET6_ADDRSTRLEN] = {};
    const void* raw =
        a->ai_family == AF_INET
            ? static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr)
            : static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(a->ai_addr)->sin6_addr);
    inet_ntop(a->ai_family, raw, text, sizeof text);
    std::string shown = a->ai_family == AF_INET6 ? fmt::format("[{}]:{}", text, port)
                                                 : fmt::format("{}:{}", text, port);
    // bytes keeps the raw sockaddr with its exact length, which ConnectStart passes back to socket
    // and connect.
    TcpAddr t{std::string(reinterpret_cast<const char*>(a->ai_addr), a->ai_addrlen), shown};
    (a->ai_family == AF_INET ? v4 : v6).push_back(std::move(t));
  }
  freeaddrinfo(res);
  // Appending v6 to v4 gives the IPv4-first order.
  v4.insert(v4.end(), v6.begin(), v6.end());
  if (v4.empty()) return core::Fail(fmt::format("无法解析 {}: 没有地址", host));
  return v4;
}

// The address family comes from the stored sockaddr, so one function connects both IPv4 and IPv6.
int ConnectStart(const TcpAddr& addr) {
  auto* sa = reinterpret_cast<const sockaddr*>(addr.bytes.data());
  int fd = socket(sa->sa_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  // EINPROGRESS is the normal outcome of a non-blocking connect; the descriptor becomes writable
  // once the connect completes or fails.
  if (connect(fd, sa, static_cast<socklen_t>(addr.bytes.size())) != 0 && errno != EINPROGRESS) {
    close(fd);
    return -1;
  }
  return fd;
}

// Only whether parsing succeeds matters; the filled address and length are discarded.
bool IsNumericAddress(const std::string& address) {
  sockaddr_storage ss;
  socklen_t len;
  return ParseAddr(address, 0, ss, len);
}

bool IsLoopbackAddress(const std::string& address) {
  in_addr a4{};
  if (inet_pton(AF_INET, address.c_str(), &a4) == 1) return (ntohl(a4.s_addr) >> 24) == 127;
  in6_addr a6{};
  if (inet_pton(AF_INET6, address.c_str(), &a6) == 1) {
    if (IN6_IS_ADDR_LOOPBACK(&a6)) return true;
    if (IN6_IS_ADDR_V4MAPPED(&a6)) return a6.s6_addr[12] == 127;
  }
  return false;
}

// Counts entries of /proc/self/fd, which include ".", ".." and the descriptor opendir holds, hence
// the 3 subtracted.
int OpenDescriptorCount() {
  DIR* d = opendir("/proc/self/fd");
  if (!d) return -1;
  int n = 0;
  while (readdir(d)) ++n;
  closedir(d);
  return n - 3;  // ".", ".." and the directory's own descriptor
}

}  // namespace platform
