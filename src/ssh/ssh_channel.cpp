/*
 * Each method here touches only the ChannelState, under its mutex, and then wakes the IoLoop; the
 * loop moves bytes between the state's buffers and libssh, updates the counters and flags, and
 * notifies cv. Reads wait on cv until a buffer holds bytes, the channel ends, or the context ends.
 * Writes append to out and compare out_written against a snapshot of out_queued. Channel requests
 * run as steps on the loop through Run, because every libssh call on the session happens on that
 * thread. Close only raises a flag; the loop performs the close itself.
 */
#include "ssh/ssh_channel.h"

#include <fmt/format.h>

#include <cstring>
#include <functional>

#include "core/error_codes.h"
#include "ssh/io_loop.h"

namespace ssh {
namespace {
// A read that starts with a buffer at or above this size wakes the loop, which had stopped pulling
// that stream.
constexpr size_t kInCap = 256 * 1024;  // matches the loop's read limit
}

SshChannel::SshChannel(std::shared_ptr<IoLoop> loop, std::shared_ptr<ChannelState> st)
    : loop_(std::move(loop)), st_(std::move(st)) {}

SshChannel::~SshChannel() { Close(); }

core::Result<size_t> SshChannel::ReadStream(int stream, char* buf, size_t n,
                                            const core::Context* ctx) {
  auto& c = *st_;
  // Locking mu before notifying means the notify cannot land between the waiter's predicate check
  // and its sleep. Without a ctx, cb stays 0 and is never removed.
  uint64_t cb = ctx ? ctx->OnDone([st = st_] {
    // Holds the state: the callback may still run after the waiter has returned.
    { std::lock_guard lk(st->mu); }
    st->cv.notify_all();
  })
                    : 0;
  std::unique_lock lk(c.mu);
  // For stderr (stream 1), remote EOF does not end the wait; only data, close or cancellation
  // does.
  c.cv.wait(lk, [&] {
    return !c.in[stream].Empty() || c.closed || (stream == 0 && c.remote_eof) ||
           (ctx && ctx->Done());
  });
  core::Result<size_t> out = 0;
  // Buffered bytes win over failure or cancellation. When the channel closed without an error, out
  // stays 0, which means end of stream.
  if (!c.in[stream].Empty()) {
    // Measured before the read. For example, a buffer at 256 KiB read by 4 KiB drops below the
    // cap, so the loop is woken, after mu is released, to resume pulling.
    bool was_full = c.in[stream].Size() >= kInCap;
    size_t k = c.in[stream].Read(buf, n);
    out = k;
    lk.unlock();
    if (was_full) loop_->Wake();  // the loop stopped reading this stream; there is room again
  } else if (c.closed && c.error) {
    out = core::Fail(*c.error);
  } else if (!c.closed && !(stream == 0 && c.remote_eof) && ctx && ctx->Done()) {
    out = core::Fail(ctx->Err());
  }
  if (lk.owns_lock()) lk.unlock();
  if (ctx) ctx->RemoveCallback(cb);
  return out;
}

core::Result<size_t> SshChannel::Read(char* buf, size_t n, const core::Context* ctx) {
  return ReadStream(0, buf, n, ctx);
}

core::Result<size_t> SshChannel::ReadStderr(char* buf, size_t n, const core::Context* ctx) {
  return ReadStream(1, buf, n, ctx);
}

core::Result<size_t> SshChannel::ReadAny(char* buf, size_t n, int* stream,
                                         const core::Context* ctx) {
  auto& c = *st_;
  uint64_t cb = ctx ? ctx->OnDone([st = st_] {
    // Holds the state: the callback may still run after the waiter has returned.
    { std::lock_guard lk(st->mu); }
    st->cv.notify_all();
  })
                    : 0;
  std::unique_lock lk(c.mu);
  c.cv.wait(lk, [&] {
    return !c.in[0].Empty() || !c.in[1].Empty() || c.closed || (ctx && ctx->Done());
  });
  core::Result<size_t> out = 0;
  // Stdout is chosen whenever it has bytes. When both buffers are empty, the branches below
  // decide, and remote EOF alone never ends this wait.
  int which = c.in[0].Empty() ? 1 : 0;
  if (!c.in[which].Empty()) {
    bool was_full = c.in[which].Size() >= kInCap;
    out = c.in[which].Read(buf, n);
    *stream = which;
    lk.unlock();
    if (was_full) loop_->Wake();
  } else if (c.closed && c.error) {
    out = core::Fail(*c.error);
  } else if (!c.closed && ctx && ctx->Done()) {
    out = core::Fail(ctx->Err());
  }
  if (lk.owns_lock()) lk.unlock();
  if (ctx) ctx->RemoveCallback(cb);
  return out;
}

core::Status SshChannel::Write(std::string_view data, const core::Context* ctx) {
  // Held across the wait too, so a second writer appends nothing until the first write has been
  // fully handed over.
  std::lock_guard wl(write_mu_);
  auto& c = *st_;
  uint64_t target;
  {
    std::lock_guard lk(c.mu);
    if (c.closed) return core::Fail(c.error ? *c.error : core::Error("SSH 通道已关闭"));
    if (c.eof_requested || c.close_requested) return core::Fail("SSH 通道输入已关闭");
    c.out.Append(data);
    c.out_queued += data.size();
    // Counters only grow, so the target includes every earlier writer's bytes. For example, with
    // 100 bytes queued, a 50-byte write targets 150 and returns once out_written reaches 150.
    target = c.out_queued;
  }
  // An empty write still checks the channel state but waits for nothing.
  if (data.empty()) return core::Ok();
  loop_->Wake();
  uint64_t cb = ctx ? ctx->OnDone([st = st_] {
    // Holds the state: the callback may still run after the waiter has returned.
    { std::lock_guard lk(st->mu); }
    st->cv.notify_all();
  })
                    : 0;
  std::unique_lock lk(c.mu);
  c.cv.wait(lk, [&] { return c.out_written >= target || c.closed || (ctx && ctx->Done()); });
  core::Status st;
  // When the channel is not closed, the wait can only have ended through ctx, so ctx is non-null
  // here.
  if (c.out_written < target) {
    if (c.closed) {
      st = core::Fail(c.error ? *c.error : core::Error("SSH 通道已关闭"));
    } else {
      st = core::Fail(ctx->Err());
    }
  }
  lk.unlock();
  if (ctx) ctx->RemoveCallback(cb);
  return st;
}

core::Status SshChannel::WriteAhead(std::string_view data) {
  auto& c = *st_;
  {
    std::unique_lock lk(c.mu);
    // Woken by the loop as it hands bytes to libssh (and when the channel ends).
    c.cv.wait(lk, [&] { return c.out.Size() < kAhead || c.closed || c.close_requested; });
    if (c.closed) return core::Fail(c.error ? *c.error : core::Error("SSH 通道已关闭"));
    if (c.eof_requested || c.close_requested) return core::Fail("SSH 通道输入已关闭");
    c.out.Append(data);
    c.out_queued += data.size();
  }
  if (!data.empty()) loop_->Wake();
  return core::Ok();
}

core::Status SshChannel::Queue(std::string_view data) {
  auto& c = *st_;
  {
    std::lock_guard lk(c.mu);
    if (c.closed) return core::Fail(c.error ? *c.error : core::Error("SSH 通道已关闭"));
    if (c.eof_requested || c.close_requested) return core::Fail("SSH 通道输入已关闭");
    // For example, 3 MiB waiting plus 2 MiB new exceeds 4 MiB, so the write is refused and nothing
    // is appended.
    if (c.out.Size() + data.size() > kQueueLimit) {
      return core::Fail(
          core::Error(fmt::format("远程端未读取输入: 已有 {} 字节等待发送, 上限 {} 字节",
                                  c.out.Size(), kQueueLimit))
              .WithCode(core::error_codes::kInputQueueFull));
    }
    c.out.Append(data);
    c.out_queued += data.size();
  }
  if (!data.empty()) loop_->Wake();
  return core::Ok();
}

core::Status SshChannel::SendEof() {
  {
    std::lock_guard lk(st_->mu);
    if (st_->closed) return core::Fail(st_->error ? *st_->error : core::Error("SSH 通道已关闭"));
    // Only a flag: the loop sends EOF after the queued bytes, and later writes are refused.
    st_->eof_requested = true;
  }
  loop_->Wake();
  return core::Ok();
}

core::Status SshChannel::Request(const char*, std::function<int(void*)> call) {
  auto st = st_;
  auto r = loop_->Run([st, call](ssh_session) -> int {
    // ch is null once the loop has freed the channel; SSH_ERROR then makes Run fail.
    if (st->ch == nullptr) {
      std::lock_guard lk(st->mu);
      return SSH_ERROR;
    }
    return call(st->ch);
  });
  if (!r) {
    // The channel's own failure, such as a lost connection, is reported in preference to the
    // step's error.
    std::lock_guard lk(st->mu);
    if (st->closed && st->error) return core::Fail(*st->error);
    return core::Fail(r.error());
  }
  // Return codes other than SSH_OK that reach here get the generic message.
  if (*r != SSH_OK) return core::Fail("SSH 通道请求失败");
  return core::Ok();
}

core::Status SshChannel::RequestPty(const std::string& term, int cols, int rows) {
  return Request("pty", [term, cols, rows](void* ch) {
    return ssh_channel_request_pty_size(static_cast<ssh_channel>(ch), term.c_str(), cols, rows);
  });
}

core::Status SshChannel::RequestShell() {
  return Request("shell",
                 [](void* ch) { return ssh_channel_request_shell(static_cast<ssh_channel>(ch)); });
}

core::Status SshChannel::RequestAgentForwarding() {
  if (loop_->AgentSocket().empty()) return core::Fail("此连接未开启 SSH Agent 转发");
  IoLoop* loop = loop_.get();
  auto st = st_;
  return Request("auth-agent-req", [loop, st](void* ch) {
    // No reply is asked for: once sent, the server may open agent channels.
    int rc = ssh_channel_request_auth_agent(static_cast<ssh_channel>(ch));
    // Arming happens inside the step, on the loop thread as ArmAgentForwarding requires, and only
    // after the request was sent.
    if (rc == SSH_OK) loop->ArmAgentForwarding(st);
    return rc;
  });
}

core::Status SshChannel::RequestExec(const std::string& command) {
  return Request("exec", [command](void* ch) {
    return ssh_channel_request_exec(static_cast<ssh_channel>(ch), command.c_str());
  });
}

core::Status SshChannel::RequestSubsystem(const std::string& name) {
  return Request("subsystem", [name](void* ch) {
    return ssh_channel_request_subsystem(static_cast<ssh_channel>(ch), name.c_str());
  });
}

core::Status SshChannel::WindowChange(int cols, int rows) {
  {
    std::lock_guard lk(st_->mu);
    // A closed channel reports its stored error without posting a step.
    if (st_->closed) return core::Fail(st_->error ? *st_->error : core::Error("SSH 通道已关闭"));
  }
  return Request("window-change", [cols, rows](void* ch) {
    return ssh_channel_change_pty_size(static_cast<ssh_channel>(ch), cols, rows);
  });
}

void SshChannel::Close() {
  {
    std::lock_guard lk(st_->mu);
    // The destructor also calls Close, so the flag check makes repeat calls harmless.
    if (st_->closed || st_->close_requested) return;
    st_->close_requested = true;
    // Queued input is dropped: a peer that stopped reading must not keep the channel open.
    st_->out.Clear();
  }
  loop_->Wake();
}

bool SshChannel::IsOpen() const {
  std::lock_guard lk(st_->mu);
  // Turns false as soon as a close is asked, before the loop has finished closing.
  return !st_->closed && !st_->close_requested;
}

std::optional<int> SshChannel::ExitStatus() const {
  std::lock_guard lk(st_->mu);
  return st_->exit_status;
}

}  // namespace ssh
