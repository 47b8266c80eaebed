/*
 * Carries the per-user instance channel over a Unix stream socket: a client connects, writes one
 * newline-ended message and reads one line back. ReadLine and SendAll give both sides the same
 * line framing, and Fd closes descriptors on scope exit so every early return releases them.
 * ListenForInstances binds (pinging and replacing a socket file no one answers on), listens, makes
 * the wake pipe and only then builds PosixListener. PosixListener serves peers one at a time on
 * its own thread until its destructor writes to the pipe, joins the thread and unlinks the path.
 */
#include "platform/instance_channel.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

#include <fmt/format.h>

namespace platform {
namespace {

// Owns one descriptor, with -1 meaning none; the declared move members suppress copying, and a
// moved-from or reset Fd holds -1 so nothing is closed twice.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      Reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  ~Fd() { Reset(); }
  int get() const { return fd_; }
  void Reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

// addr starts zeroed and paths that would fill sun_path are refused, so at least one NUL always
// follows the copied bytes.
core::Result<sockaddr_un> Address(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof addr.sun_path) {
    return core::Fail(fmt::format("实例套接字路径无效: {}", path));
  }
  std::memcpy(addr.sun_path, path.data(), path.size());
  return addr;
}

// Clamps to zero so a passed deadline makes poll return at once; a negative timeout would make
// poll wait forever.
int64_t MsLeft(std::chrono::steady_clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  return left.count() < 0 ? 0 : left.count();
}

// Reads one line (without its '\n') of at most max bytes before deadline. Errors: too long,
// time-out, or the peer closing before a line end.
core::Result<std::string> ReadLine(int fd, size_t max, std::chrono::steady_clock::time_point deadline) {
  // Both the listener and SendToInstance read through this, so a message and its answer follow the
  // same framing and size limit.
  std::string line;
  char buf[512];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    int n = ::poll(&p, 1, static_cast<int>(MsLeft(deadline)));
    if (n < 0 && errno == EINTR) continue;
    // A zero return is the deadline passing; any other poll failure is reported with the same
    // time-out message.
    if (n <= 0) return core::Fail("等待应答超时");
    ssize_t r = ::recv(fd, buf, sizeof buf, 0);
    if (r < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (r <= 0) return core::Fail("连接已关闭");
    line.append(buf, static_cast<size_t>(r));
    // The limit applies to the line itself: with max 4096 a newline at index 4096 gives an
    // accepted 4096-byte line, at 4097 it fails; bytes after the first newline are dropped.
    if (size_t nl = line.find('\n'); nl != std::string::npos) {
      if (nl > max) return core::Fail("消息过长");
      line.resize(nl);
      return line;
    }
    // Without a newline, more than max bytes can never become a valid line, so reading stops; at
    // most max plus one 512-byte buffer is held.
    if (line.size() > max) return core::Fail("消息过长");
  }
}

// MSG_NOSIGNAL makes a vanished peer an EPIPE error instead of a SIGPIPE that would end the
// process; a send of zero bytes also counts as failure.
bool SendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t w = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    data.remove_prefix(static_cast<size_t>(w));
  }
  return true;
}

// The thread starts in the constructor body, after every member is set, because Loop uses them at
// once.
class PosixListener : public InstanceListener {
 public:
  PosixListener(Fd sock, std::string path, InstanceHandler handle, Fd wake_r, Fd wake_w)
      : sock_(std::move(sock)),
        path_(std::move(path)),
        handle_(std::move(handle)),
        wake_r_(std::move(wake_r)),
        wake_w_(std::move(wake_w)) {
    thread_ = std::thread([this] { Loop(); });
  }
  // The byte written to the pipe makes Loop's poll return; the join waits for any peer being
  // served, and the path is unlinked only after that.
  ~PosixListener() override {
    char c = 1;
    (void)!::write(wake_w_.get(), &c, 1);
    thread_.join();
    ::unlink(path_.c_str());
  }

 private:
  void Loop() {
    for (;;) {
      // Polls with no timeout; the only ways out are the wake pipe becoming readable or poll
      // itself failing.
      pollfd p[2] = {{sock_.get(), POLLIN, 0}, {wake_r_.get(), POLLIN, 0}};
      if (::poll(p, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      // The wake pipe is checked before the socket, so shutdown wins even when a peer is waiting
      // to connect.
      if (p[1].revents) return;
      if (!(p[0].revents & POLLIN)) continue;
      Fd peer(::accept4(sock_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      // A failed accept is skipped and the loop goes back to polling.
      if (peer.get() < 0) continue;
      // peer is closed when this iteration ends, after Serve has sent its answer.
      Serve(peer.get());
    }
  }

  // One peer at a time: messages are rare, and a silent peer is cut off after 2 s.
  void Serve(int fd) {
    // SO_PEERCRED gives the uid of the connecting process; a failed lookup or another uid ends the
    // connection with nothing read and nothing sent.
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != ::getuid()) {
      return;  // another user's process: no answer at all
    }
    auto line = ReadLine(fd, kMaxInstanceMessage,
                         std::chrono::steady_clock::now() + std::chrono::seconds(2));
    // A failed read still gets a one-line answer beginning "error: ", and the handler is not
    // called.
    std::string answer = line ? handle_(*line) : "error: " + line.error().Message();
    // Line breaks in the handler's answer become spaces so the client's ReadLine sees exactly one
    // line.
    for (char& c : answer) {
      if (c == '\n' || c == '\r') c = ' ';
    }
    SendAll(fd, answer + "\n");
  }

  Fd sock_;
  std::string path_;
  InstanceHandler handle_;
  Fd wake_r_, wake_w_;
  std::thread thread_;
};

}  // namespace

// Hashes data_dir byte by byte so each data folder gets its own name of 16 hex digits under the
// runtime folder.
std::string InstanceSocketPath(const std::string& data_dir) {
  // FNV-1a: a stable short name for the data folder (not a secret, only a name).
  uint64_t h = 1469598103934665603ull;
  for (unsigned char c : data_dir) {
    h ^= c;
    h *= 1099511628211ull;
  }
  // An unset, empty or relative XDG_RUNTIME_DIR is ignored and the socket goes inside data_dir
  // instead.
  const char* rt = std::getenv("XDG_RUNTIME_DIR");
  if (rt && *rt == '/') return fmt::format("{}/velmora-{:016x}.sock", rt, h);
  return data_dir + "/instance.sock";
}

core::Result<std::string> SendToInstance(const std::string& path, std::string_view message,
                                         std::chrono::milliseconds timeout) {
  auto addr = Address(path);
  if (!addr) return std::unexpected(addr.error());
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return core::Fail(fmt::format("创建套接字失败: {}", std::strerror(errno)));
  // Any connect failure, not only a missing file, is reported as no instance running.
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0) {
    return core::Fail("没有正在运行的实例");
  }
  std::string line(message);
  line += '\n';
  if (!SendAll(fd.get(), line)) return core::Fail("发送失败");
  // timeout bounds only the wait for the answer, not the connect or the send before it.
  return ReadLine(fd.get(), kMaxInstanceMessage, std::chrono::steady_clock::now() + timeout);
}

core::Result<std::unique_ptr<InstanceListener>> ListenForInstances(const std::string& path,
                                                                   InstanceHandler handle) {
  auto addr = Address(path);
  if (!addr) return std::unexpected(addr.error());
  Fd sock(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (sock.get() < 0) return core::Fail(fmt::format("创建套接字失败: {}", std::strerror(errno)));
  auto bind_once = [&] {
    return ::bind(sock.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) == 0;
  };
  // EADDRINUSE means the file exists: an answer to a 500 ms ping means a live instance owns it;
  // otherwise the file is removed and binding is tried exactly once more.
  if (!bind_once()) {
    if (errno != EADDRINUSE) {
      return core::Fail(fmt::format("监听实例套接字失败: {}", std::strerror(errno)));
    }
    // A socket file nobody listens on is left by an instance that died: replace it.
    if (SendToInstance(path, "ping", std::chrono::milliseconds(500))) {
      return core::Fail("另一个实例正在运行");
    }
    ::unlink(path.c_str());
    if (!bind_once()) return core::Fail(fmt::format("监听实例套接字失败: {}", std::strerror(errno)));
  }
  // The folder is the user's own; the file is made private as well.
  ::chmod(path.c_str(), 0600);
  // From here on each failure unlinks the file just bound, so the next start does not meet a stale
  // socket.
  if (::listen(sock.get(), 8) != 0) {
    ::unlink(path.c_str());
    return core::Fail(fmt::format("监听实例套接字失败: {}", std::strerror(errno)));
  }
  // pipefd[0] is polled by Loop and pipefd[1] is written by the destructor; both are
  // close-on-exec.
  int pipefd[2];
  if (::pipe2(pipefd, O_CLOEXEC) != 0) {
    ::unlink(path.c_str());
    return core::Fail(fmt::format("创建管道失败: {}", std::strerror(errno)));
  }
  // path is copied into the listener, which unlinks it on destruction.
  return std::make_unique<PosixListener>(std::move(sock), path, std::move(handle), Fd(pipefd[0]),
                                         Fd(pipefd[1]));
}

}  // namespace platform
