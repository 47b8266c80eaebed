#pragma once
// TCP sockets for port forwarding: listening, accepting, a wake-up descriptor for waits that
// a context ends, bounded reads and writes for small handshakes, and non-blocking connects
// toward an address resolved beforehand. Every descriptor is close-on-exec. POSIX in
// posix/net.cpp.
#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"

namespace platform {

// A listening TCP socket on address:port (port 0: a free one), non-blocking. address must be
// a numeric IPv4 or IPv6 address. "端口 N 已被占用" when another socket holds it.
core::Result<int> ListenTcp(const std::string& address, int port, int backlog = 128);
// The local port a socket is bound to; 0 when it cannot be told.
int LocalPort(int fd);
// One waiting connection (non-blocking), -1 when none waits; an error for a failed listener.
core::Result<int> AcceptTcp(int listen_fd);
void CloseFd(int fd);
// Stops a listener from taking connections (new ones are refused, waits on it wake up) while
// its descriptor stays open for its owner to close.
void StopListening(int listen_fd);

// A descriptor that becomes readable once Signal is called and stays so until Drain: a
// broadcast that an owner's work ends (never drained), or a poke for one waiter.
class WakeFd {
 public:
  WakeFd();
  ~WakeFd();
  WakeFd(const WakeFd&) = delete;
  WakeFd& operator=(const WakeFd&) = delete;
  void Signal();
  // Makes it unreadable again (for a descriptor used as a repeated poke by one waiter).
  void Drain();
  int Fd() const { return fd_; }

 private:
  int fd_ = -1;
};

enum class WaitResult { kReady, kWoken, kTimeout };
// Waits until fd is readable (kReady), wake is readable (kWoken; wake < 0: none) or the time
// passes. Signals and spurious wake-ups of poll are waited through.
WaitResult WaitReadable(int fd, int wake, std::chrono::milliseconds timeout);

// Reads what is there, up to n bytes, from a non-blocking socket: >0 bytes, 0 at end of
// stream, -1 when nothing waits, -2 on an error.
long RecvSome(int fd, char* buf, size_t n);
// Writes every byte to a non-blocking socket within the time; false when the peer is gone,
// the wake descriptor fired or the time passed.
bool SendAll(int fd, std::string_view data, int wake, std::chrono::milliseconds timeout);

// A resolved TCP address (opaque bytes of a socket address).
struct TcpAddr {
  std::string bytes;
  std::string text;  // "address:port"
};
// Resolves host:port (blocking: call off any loop), every address it names, IPv4 first.
core::Result<std::vector<TcpAddr>> ResolveTcp(const std::string& host, int port);
// Starts a non-blocking connect: the descriptor (connected or connecting), -1 on failure.
int ConnectStart(const TcpAddr& addr);

// True when address (numeric) names this machine only: 127.0.0.0/8, ::1, ::ffff:127.x.
bool IsLoopbackAddress(const std::string& address);
// True when address is a numeric IPv4 or IPv6 address.
bool IsNumericAddress(const std::string& address);

// Descriptors this process holds open now (for leak checks); -1 when unknown.
int OpenDescriptorCount();

}  // namespace platform
