#pragma once
// One channel of an SshConnection, usable from any thread. Its bytes live in its own buffers;
// the connection's loop moves them to and from libssh. Reads block until data, end of stream
// or failure; writes block until the loop has handed every byte to the connection.
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/error.h"

namespace ssh {

struct ChannelState;
class IoLoop;

class SshChannel {
 public:
  SshChannel(std::shared_ptr<IoLoop> loop, std::shared_ptr<ChannelState> st);
  ~SshChannel();  // closes the channel
  SshChannel(const SshChannel&) = delete;
  SshChannel& operator=(const SshChannel&) = delete;

  // Up to n bytes of the remote output (stderr for ReadStderr). 0 means the stream ended
  // normally (remote end of file or close); an error means the channel failed, for example
  // because the connection dropped. Fails with the context's error when ctx ends first.
  core::Result<size_t> Read(char* buf, size_t n, const core::Context* ctx = nullptr);
  core::Result<size_t> ReadStderr(char* buf, size_t n, const core::Context* ctx = nullptr);
  // Up to n bytes of whichever stream has output (standard output first when both have);
  // *stream tells which (0 or 1). 0 only once the channel has closed and both streams were
  // read to the end, so the exit status is known by then (a command's combined output).
  core::Result<size_t> ReadAny(char* buf, size_t n, int* stream,
                               const core::Context* ctx = nullptr);

  // Sends every byte. Concurrent writers are served one whole write after the other.
  core::Status Write(std::string_view data, const core::Context* ctx = nullptr);
  // Sends every byte, whole (never interleaved with another writer's bytes), but returns as
  // soon as they are queued for the loop while less than kAhead bytes wait before them: a
  // request/response protocol keeps many requests in flight without one thread hand-off
  // per request. Fails when the channel has ended (also while waiting for room).
  static constexpr size_t kAhead = 2 * 1024 * 1024;
  core::Status WriteAhead(std::string_view data);
  // Queues the bytes for the loop and returns at once, without waiting for the remote side
  // to take them (a shell that stopped reading must not hold up whoever types). Refused
  // with a clear error when more than kQueueLimit bytes would be waiting.
  static constexpr size_t kQueueLimit = 4 * 1024 * 1024;
  core::Status Queue(std::string_view data);
  // End of input for the remote side, after the queued bytes.
  core::Status SendEof();

  // Channel requests (session channels).
  core::Status RequestPty(const std::string& term, int cols, int rows);
  core::Status RequestShell();
  core::Status RequestExec(const std::string& command);
  core::Status RequestSubsystem(const std::string& name);
  core::Status WindowChange(int cols, int rows);
  // "auth-agent-req@openssh.com": the server may then reach the local agent through this
  // connection while this channel is open. Refused ("此连接未开启 SSH Agent 转发") and nothing
  // sent when the connection was not dialled to forward the agent.
  core::Status RequestAgentForwarding();

  // Closes the channel (queued input is dropped). Always succeeds; repeated calls do nothing.
  void Close();
  // True until the channel was closed by either side or failed.
  bool IsOpen() const;
  // The remote command's exit status once the channel has closed, when the server sent one.
  std::optional<int> ExitStatus() const;

 private:
  core::Result<size_t> ReadStream(int stream, char* buf, size_t n, const core::Context* ctx);
  core::Status Request(const char* what, std::function<int(void*)> call);

  std::shared_ptr<IoLoop> loop_;
  std::shared_ptr<ChannelState> st_;
  std::mutex write_mu_;  // serialises whole writes
};

}  // namespace ssh
