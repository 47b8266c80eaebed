/*
 * Implements an SFTP version 3 client on one SSH session channel running the "sftp" subsystem.
 * Open does the version handshake synchronously, then starts a reader thread that cuts incoming
 * bytes into packets and hands each to Dispatch. Every request goes through Send, which registers
 * a reply slot in pending_ under a fresh id before writing, and Wait, which sleeps on cv_ until
 * Dispatch fills that slot, the client ends, or the caller's context ends. mu_ guards pending_,
 * ended_, end_error_, next_id_ and quiet_since_. The "Later"/"Result" pairs and the lane loops
 * split sending from waiting, so many requests are in flight at once.
 */
#include "files/sftp_client.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <deque>

#include "files/sftp_wire.h"

namespace files {

namespace {

// Packet types of SFTP version 3: requests up to kRename, then the server's replies, and the
// extended request and its reply.
enum : uint8_t {
  kInit = 1,
  kVersion = 2,
  kOpen = 3,
  kClose = 4,
  kRead = 5,
  kWrite = 6,
  kLstat = 7,
  kFstat = 8,
  kFsetstat = 10,
  kOpendir = 11,
  kReaddir = 12,
  kRemove = 13,
  kMkdir = 14,
  kRmdir = 15,
  kRealpath = 16,
  kStat = 17,
  kRename = 18,
  kStatus = 101,
  kHandle = 102,
  kData = 103,
  kName = 104,
  kAttrs = 105,
  kExtended = 200,
  kExtendedReply = 201,
};

// OpenSSH extensions, used only when the server lists them in its version reply (see
// HasExtension).
constexpr const char* kPosixRename = "posix-rename@openssh.com";
constexpr const char* kStatVfs = "statvfs@openssh.com";
constexpr const char* kFsync = "fsync@openssh.com";

// A handle is sent as one SSH string (length, then bytes); PathBody uses the same encoding for a
// path.
std::string HandleBody(std::string_view handle) {
  WireWriter w;
  w.Str(handle);
  return w.Take();
}

std::string PathBody(std::string_view path) { return HandleBody(path); }

}  // namespace

// Each test is false when the server sent no permissions, so an entry without a mode is neither a
// folder, a regular file nor a link.
bool Attrs::IsDir() const { return permissions && S_ISDIR(*permissions); }
bool Attrs::IsRegular() const { return permissions && S_ISREG(*permissions); }
bool Attrs::IsLink() const { return permissions && S_ISLNK(*permissions); }

std::string StatusText(uint32_t code) {
  switch (code) {
    case kFxOk:
      return "ok";
    case kFxEof:
      return "end of file";
    case kFxNoSuchFile:
      return "no such file or directory";
    case kFxPermissionDenied:
      return "permission denied";
    case kFxFailure:
      return "failure";
    case kFxBadMessage:
      return "bad message";
    case kFxNoConnection:
      return "no connection";
    case kFxConnectionLost:
      return "connection lost";
    case kFxOpUnsupported:
      return "operation unsupported";
    default:
      return fmt::format("status {}", code);
  }
}

// One request's reply slot. Filled by the reader thread under the client's mu_.
struct SftpClient::Reply {
  bool done = false;
  uint8_t type = 0;
  std::string body;                  // the reply after its id
  std::optional<core::Error> error;  // the client ended before the reply came
};

// The version packet is a type byte, a version and then name/data string pairs; at most 64
// extension names are kept, and a malformed pair ends the loop while keeping the names already
// read.
core::Result<std::set<std::string, std::less<>>> ParseVersion(std::string_view pkt) {
  WireReader r(pkt);
  uint8_t type = r.U8();
  uint32_t version = r.U32();
  if (!r.ok() || type != kVersion) return core::Fail("服务器的版本回复无效");
  if (version < 3) return core::Fail(fmt::format("服务器只支持版本 {}", version));
  std::set<std::string, std::less<>> extensions;
  while (r.ok() && !r.AtEnd() && extensions.size() < 64) {
    std::string name(r.Str(4096));
    r.Str(64 * 1024);  // the extension's data (its version) is not needed
    if (r.ok()) extensions.insert(std::move(name));
  }
  return extensions;
}

core::Result<std::shared_ptr<SftpClient>> SftpClient::Open(
    const std::shared_ptr<ssh::SshConnection>& conn, const core::Context* ctx,
    ClientLimits limits) {
  // Each failure after the channel is open closes it again, so a failed Open leaves no channel
  // behind.
  if (!conn) return core::Fail("SSH 连接不存在");
  auto ch = conn->OpenSession(ctx);
  if (!ch) return core::Fail(ch.error());
  if (auto st = (*ch)->RequestSubsystem("sftp"); !st) {
    (*ch)->Close();
    return core::Fail(st.error());
  }
  std::shared_ptr<SftpClient> c(new SftpClient());
  c->ch_ = *ch;
  c->limits_ = limits;
  WireWriter init;
  // INIT asks for version 3; ParseVersion refuses a server that answers with a lower one.
  init.U8(kInit).U32(3);
  if (auto st = c->ch_->Write(Frame(init.Take())); !st) {
    c->ch_->Close();
    return core::Fail(st.error());
  }
  // The version reply, read here before the reader thread exists.
  auto pkt = ReadPacket(*c->ch_, kMaxPacket, ctx);
  if (!pkt) {
    c->ch_->Close();
    return core::FailWrap("SFTP 握手失败", pkt.error());
  }
  auto extensions = ParseVersion(*pkt);
  if (!extensions) {
    c->ch_->Close();
    return core::FailWrap("SFTP 握手失败", extensions.error());
  }
  c->extensions_ = std::move(*extensions);
  // The thread holds a raw pointer; the destructor joins it, so the thread never outlives the
  // object.
  c->reader_ = std::thread([raw = c.get()] { raw->ReaderLoop(); });
  return c;
}

SftpClient::~SftpClient() {
  // Close ends the channel, which makes the reader's read return; only then can join finish.
  Close();
  if (reader_.joinable()) reader_.join();
}

void SftpClient::Close() {
  {
    std::lock_guard lk(mu_);
    // A second Close returns here; the reader may already have ended the client on its own, and
    // that also counts.
    if (ended_) return;
  }
  // [end 1] The reader sees the channel end and fails whatever still waits.
  Fail(core::Error("SFTP 客户端已关闭"));
  if (ch_) ch_->Close();
}

bool SftpClient::Closed() const {
  std::lock_guard lk(mu_);
  return ended_;
}

bool SftpClient::HasExtension(std::string_view name) const {
  return extensions_.find(name) != extensions_.end();
}

// Ends the client for good: the first reason is kept in end_error_ and given to every request
// still waiting and to every later Send. The slots are swapped out under the lock and cv_ is
// notified after it is released.
void SftpClient::Fail(const core::Error& why) {
  std::map<uint32_t, ReplyPtr> waiting;
  {
    std::lock_guard lk(mu_);
    if (!ended_) {
      ended_ = true;
      end_error_ = why;
    }
    waiting.swap(pending_);
    for (auto& [id, r] : waiting) {
      r->done = true;
      r->error = *end_error_;
    }
  }
  cv_.notify_all();
}

bool SftpClient::Stalled(std::chrono::steady_clock::time_point now) {
  std::lock_guard lk(mu_);
  // Example: with a 30 s time-out, a request that has waited 31 s with no byte arriving counts as
  // stalled; an idle client with nothing pending never does.
  return !pending_.empty() && now - quiet_since_ >= limits_.request_timeout;
}

void SftpClient::ReaderLoop() {
  using Clock = std::chrono::steady_clock;
  // Bytes as they come, cut into packets here: a read that ends on the time-out's tick never
  // loses part of a packet.
  std::string buf;
  // buf keeps unread bytes from start onward; consumed bytes are dropped in bulk instead of
  // erasing after every packet.
  size_t start = 0;
  std::string chunk(256 * 1024, '\0');
  // The next look at the time-out: a full period from now while nothing waits, else when
  // the current quiet spell reaches it.
  auto tick = [&] {
    // Example: with a 30 s time-out and the quiet spell begun 20 s ago, the next look comes in 10
    // s; with nothing pending it comes in 30 s. The 1 ms floor keeps a deadline already in the
    // past from becoming a zero wait.
    Clock::time_point at = Clock::now() + limits_.request_timeout;
    {
      std::lock_guard lk(mu_);
      if (!pending_.empty()) at = quiet_since_ + limits_.request_timeout;
    }
    return core::Context::WithDeadline(core::Context::Background(),
                                       std::max(at, Clock::now() + std::chrono::milliseconds(1)));
  };
  core::Context deadline = tick();
  for (;;) {
    while (buf.size() - start >= 4) {
      WireReader lr(std::string_view(buf).substr(start, 4));
      uint32_t len = lr.U32();
      // The length counts the type byte, the id and the body; a length of zero cannot even hold
      // the type.
      if (len == 0 || len > kMaxPacket - 4) {
        // [end 3] a packet over the cap.
        Fail(core::Wrap("SFTP 连接已断开", core::Error(fmt::format("数据包长度 {} 超出上限 {}", len,
                                                                   kMaxPacket - 4))));
        ch_->Close();
        return;
      }
      // An incomplete packet stays in buf until the next read brings the rest.
      if (buf.size() - start - 4 < len) break;
      std::string_view pkt = std::string_view(buf).substr(start + 4, len);
      WireReader r(pkt);
      // Type and id, five bytes, must be present, so Dispatch can take the body at offset 5.
      r.U8();
      r.U32();
      if (!r.ok()) {
        Fail(core::Error("SFTP 连接已断开: 服务器发来无效的数据包"));  // [end 3]
        ch_->Close();
        return;
      }
      Dispatch(pkt);
      start += 4 + len;
    }
    if (start == buf.size()) {
      buf.clear();
      start = 0;
    } else if (start >= kMaxPacket) {
      buf.erase(0, start);
      start = 0;
    }
    auto n = ch_->Read(chunk.data(), chunk.size(), &deadline);
    if (!n && deadline.Done()) {
      // The tick of the time-out (or the channel failed at the same moment: the next read
      // tells).
      if (Stalled(Clock::now())) {
        // [end 4] The server's side is stuck: every waiting request fails, and the owner
        // opens a new client on its next call.
        Fail(
            core::Error(fmt::format("SFTP 服务器无响应 (超过 {} 秒)",
                                    std::max<int64_t>(1, limits_.request_timeout.count() / 1000))));
        ch_->Close();
        return;
      }
      deadline = tick();
      continue;
    }
    if (!n || *n == 0) {
      // [end 2] channel closed or failed.
      Fail(core::Wrap("SFTP 连接已断开", n ? core::Error("通道已结束") : n.error()));
      ch_->Close();
      return;
    }
    {
      std::lock_guard lk(mu_);
      // Any arriving byte restarts the quiet spell, so the time-out measures silence, not the age
      // of a request: a large reply that arrives slowly keeps the client alive.
      quiet_since_ = Clock::now();
    }
    buf.append(chunk.data(), *n);
  }
}

// Matches a reply to its slot by id and removes the slot from pending_, so a later Fail does not
// overwrite a reply already given.
void SftpClient::Dispatch(std::string_view pkt) {
  WireReader r(pkt);
  uint8_t type = r.U8();
  uint32_t id = r.U32();
  ReplyPtr reply;
  {
    std::lock_guard lk(mu_);
    auto it = pending_.find(id);
    if (it != pending_.end()) {
      reply = it->second;
      pending_.erase(it);
      reply->type = type;
      reply->body = std::string(pkt.substr(5));
      reply->done = true;
    }
  }
  // A reply nobody asked for (or whose asker gave up and left) is dropped.
  if (reply) cv_.notify_all();
}

core::Result<SftpClient::ReplyPtr> SftpClient::Send(uint8_t type, std::string_view body) {
  auto reply = std::make_shared<Reply>();
  uint32_t id;
  {
    std::lock_guard lk(mu_);
    if (ended_) return core::Fail(*end_error_);
    // A request after a quiet spell starts the time-out's count afresh.
    if (pending_.empty()) quiet_since_ = std::chrono::steady_clock::now();
    id = next_id_++;
    // Ids come from one counter under mu_, so requests sent from several threads never share an
    // id.
    pending_[id] = reply;  // before the write: the reply may come before Write returns
  }
  WireWriter w;
  w.U8(type).U32(id).Raw(body);
  // Never cancelled midway: a half-written packet would break the stream for every user.
  if (auto st = ch_->WriteAhead(Frame(w.Take())); !st) {
    // [end 2] A channel that refuses a write is dead for every request, not just this one.
    Fail(core::Wrap("SFTP 连接已断开", st.error()));
    return core::Fail(st.error());
  }
  return reply;
}

// Waits for one reply. When a context is given, a callback takes and drops mu_ before notifying,
// so the wake-up cannot fall between the waiter's check and its sleep.
core::Status SftpClient::Wait(const ReplyPtr& r, const core::Context* ctx) {
  uint64_t cb = 0;
  if (ctx) {
    cb = ctx->OnDone([this] {
      { std::lock_guard lk(mu_); }
      cv_.notify_all();
    });
  }
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return r->done || (ctx && ctx->Done()); });
  core::Status out;
  // Not done here means the context ended; the request stays pending on the server and its slot
  // stays in pending_ until its reply or the client's end.
  if (!r->done) {
    out = core::Fail(ctx->Err());
  } else if (r->error) {
    out = core::Fail(*r->error);
  }
  lk.unlock();
  if (ctx) ctx->RemoveCallback(cb);
  return out;
}

// A STATUS body is a code and a message; the language tag after it is not read. A malformed body
// yields kFxBadMessage with no text.
std::pair<uint32_t, std::string> ParseStatus(std::string_view body) {
  WireReader r(body);
  uint32_t code = r.U32();
  std::string msg(r.Str(4096));
  if (!r.ok()) return {kFxBadMessage, {}};
  return {code, msg};
}

namespace {

RequestError StatusError(const std::string& what, std::string_view body) {
  auto [code, msg] = ParseStatus(body);
  // Example: a no-such-file status with an empty message on "stat /x" becomes "stat /x: no such
  // file or directory".
  if (msg.empty()) msg = StatusText(code);
  return {code, core::Error(fmt::format("{}: {}", what, msg))};
}

RequestError Unexpected(const std::string& what, uint8_t type) {
  return {kFxBadMessage, core::Error(fmt::format("{}: 服务器回复了意外的类型 {}", what, type))};
}

core::Status Plain(std::expected<void, RequestError> r) {
  if (!r) return core::Fail(r.error().err);
  return core::Ok();
}

}  // namespace

// Sends and waits in one step. Send or wait failures carry kFxConnectionLost, so callers can tell
// them from the server's own codes. Any non-OK status becomes an error here, so a returned reply
// is either an OK status or another type.
std::expected<SftpClient::ReplyPtr, RequestError> SftpClient::Call(uint8_t type,
                                                                   std::string_view body,
                                                                   const std::string& what,
                                                                   const core::Context* ctx) {
  auto r = Send(type, body);
  if (!r) return std::unexpected(RequestError{kFxConnectionLost, core::Wrap(what, r.error())});
  if (auto st = Wait(*r, ctx); !st) {
    return std::unexpected(RequestError{kFxConnectionLost, core::Wrap(what, st.error())});
  }
  if ((*r)->type == kStatus) {
    auto [code, msg] = ParseStatus((*r)->body);
    if (code != kFxOk) return std::unexpected(StatusError(what, (*r)->body));
  }
  return *r;
}

std::expected<void, RequestError> SftpClient::CallStatus(uint8_t type, std::string_view body,
                                                         const std::string& what,
                                                         const core::Context* ctx) {
  auto r = Call(type, body, what, ctx);
  if (!r) return std::unexpected(r.error());
  // Call already turned every non-OK status into an error; this only refuses a reply of another
  // type.
  if ((*r)->type != kStatus) return std::unexpected(Unexpected(what, (*r)->type));
  return {};
}

// Keeps the status code in the error so callers such as RefuseSpecial can tell "no such file" from
// other failures.
std::expected<Attrs, RequestError> SftpClient::StatCode(const std::string& path,
                                                        const core::Context* ctx) {
  std::string what = "stat " + path;
  auto r = Call(kStat, PathBody(path), what, ctx);
  if (!r) return std::unexpected(r.error());
  if ((*r)->type != kAttrs) return std::unexpected(Unexpected(what, (*r)->type));
  WireReader rd((*r)->body);
  Attrs a = ReadAttrs(rd);
  if (!rd.ok())
    return std::unexpected(RequestError{kFxBadMessage, core::Error(what + ": 属性无效")});
  return a;
}

// Sends now and returns at once; StatResult waits for the answer later. A failed send is stored
// and reported by StatResult.
SftpClient::PendingStat SftpClient::StatLater(const std::string& path) {
  PendingStat p;
  p.path = path;
  auto r = Send(kStat, PathBody(path));
  if (r) {
    p.reply = *r;
  } else {
    p.send_error = r.error();
  }
  return p;
}

SftpClient::PendingStat SftpClient::LStatLater(const std::string& path) {
  PendingStat p;
  p.path = path;
  auto r = Send(kLstat, PathBody(path));
  if (r) {
    p.reply = *r;
  } else {
    p.send_error = r.error();
  }
  return p;
}

// With perm, the attributes carry the permissions flag and the mode (a new file's mode); without
// it they are empty (flags 0).
SftpClient::PendingOpen SftpClient::OpenLater(const std::string& path, uint32_t flags,
                                              std::optional<uint32_t> perm) {
  WireWriter w;
  w.Str(path).U32(flags);
  if (perm) {
    w.U32(0x4).U32(*perm);
  } else {
    w.U32(0);
  }
  PendingOpen p;
  p.path = path;
  auto r = Send(kOpen, w.Take());
  if (r) {
    p.reply = *r;
  } else {
    p.send_error = r.error();
  }
  return p;
}

std::expected<std::string, RequestError> SftpClient::OpenResult(PendingOpen& p,
                                                                const core::Context* ctx) {
  std::string what = "open " + p.path;
  // No reply slot means the send failed; the stored error, or "未发送" when none was stored, is
  // reported.
  if (!p.reply) {
    return std::unexpected(RequestError{
        kFxConnectionLost, core::Wrap(what, p.send_error.value_or(core::Error("未发送")))});
  }
  if (auto st = Wait(p.reply, ctx); !st) {
    return std::unexpected(RequestError{kFxConnectionLost, core::Wrap(what, st.error())});
  }
  const Reply& r = *p.reply;
  // A handle comes only in a HANDLE reply, so any STATUS reply here is reported as an error.
  if (r.type == kStatus) return std::unexpected(StatusError(what, r.body));
  if (r.type != kHandle) return std::unexpected(Unexpected(what, r.type));
  WireReader rd(r.body);
  std::string handle(rd.Str(kMaxHandle));
  if (!rd.ok())
    return std::unexpected(RequestError{kFxBadMessage, core::Error(what + ": 句柄无效")});
  return handle;
}

SftpClient::PendingStatus SftpClient::StatusLater(uint8_t type, std::string_view body,
                                                  std::string what) {
  PendingStatus p;
  p.what = std::move(what);
  auto r = Send(type, body);
  if (r) {
    p.reply = *r;
  } else {
    p.send_error = r.error();
  }
  return p;
}

SftpClient::PendingStatus SftpClient::SetModeLater(const std::string& handle, uint32_t mode) {
  WireWriter w;
  // Only the permission bits are sent: a mode of 0100644 is sent as 0644 and named "chmod 644".
  w.Str(handle).U32(0x4).U32(mode & 07777);
  return StatusLater(kFsetstat, w.Take(), fmt::format("chmod {:o}", mode & 07777));
}

SftpClient::PendingStatus SftpClient::SetOwnerLater(const std::string& handle, uint32_t uid,
                                                    uint32_t gid) {
  WireWriter w;
  // Attribute flag 0x2 carries the owner and group ids.
  w.Str(handle).U32(0x2).U32(uid).U32(gid);
  return StatusLater(kFsetstat, w.Take(), fmt::format("chown {}:{}", uid, gid));
}

SftpClient::PendingStatus SftpClient::RemoveLater(const std::string& path) {
  return StatusLater(kRemove, PathBody(path), "remove " + path);
}

SftpClient::PendingStatus SftpClient::WriteLater(const std::string& handle, uint64_t offset,
                                                 std::string_view data) {
  WireWriter w;
  w.Str(handle).U64(offset).Str(data);
  return StatusLater(kWrite, w.Take(), "write");
}

// A missing slot (the send failed) counts as answered, so a caller checking progress does not wait
// on it.
bool SftpClient::Answered(const std::shared_ptr<Reply>& r) const {
  if (!r) return true;
  std::lock_guard lk(mu_);
  return r->done;
}

// Waits for a request sent by StatusLater; the reply must be a STATUS with code OK.
std::expected<void, RequestError> SftpClient::StatusResult(PendingStatus& p,
                                                           const core::Context* ctx) {
  if (!p.reply) {
    return std::unexpected(RequestError{
        kFxConnectionLost, core::Wrap(p.what, p.send_error.value_or(core::Error("未发送")))});
  }
  if (auto st = Wait(p.reply, ctx); !st) {
    return std::unexpected(RequestError{kFxConnectionLost, core::Wrap(p.what, st.error())});
  }
  const Reply& r = *p.reply;
  if (r.type != kStatus) return std::unexpected(Unexpected(p.what, r.type));
  if (ParseStatus(r.body).first != kFxOk) return std::unexpected(StatusError(p.what, r.body));
  return {};
}

// As StatCode, but for a request sent earlier by StatLater or LStatLater.
std::expected<Attrs, RequestError> SftpClient::StatResult(PendingStat& p,
                                                          const core::Context* ctx) {
  std::string what = "stat " + p.path;
  if (!p.reply) {
    return std::unexpected(RequestError{
        kFxConnectionLost, core::Wrap(what, p.send_error.value_or(core::Error("未发送")))});
  }
  if (auto st = Wait(p.reply, ctx); !st) {
    return std::unexpected(RequestError{kFxConnectionLost, core::Wrap(what, st.error())});
  }
  const Reply& r = *p.reply;
  if (r.type == kStatus) {
    auto [code, msg] = ParseStatus(r.body);
    if (code != kFxOk) return std::unexpected(StatusError(what, r.body));
  }
  if (r.type != kAttrs) return std::unexpected(Unexpected(what, r.type));
  WireReader rd(r.body);
  Attrs a = ReadAttrs(rd);
  if (!rd.ok())
    return std::unexpected(RequestError{kFxBadMessage, core::Error(what + ": 属性无效")});
  return a;
}

core::Result<Attrs> SftpClient::Stat(const std::string& path, const core::Context* ctx) {
  auto r = StatCode(path, ctx);
  if (!r) return core::Fail(r.error().err);
  return *r;
}

// Uses LSTAT, which describes a link itself rather than what it points at.
core::Result<Attrs> SftpClient::LStat(const std::string& path, const core::Context* ctx) {
  std::string what = "lstat " + path;
  auto r = Call(kLstat, PathBody(path), what, ctx);
  if (!r) return core::Fail(r.error().err);
  if ((*r)->type != kAttrs) return core::Fail(Unexpected(what, (*r)->type).err);
  WireReader rd((*r)->body);
  Attrs a = ReadAttrs(rd);
  if (!rd.ok()) return core::Fail(what + ": 属性无效");
  return a;
}

core::Result<Attrs> SftpClient::FStat(const std::string& handle, const core::Context* ctx) {
  std::string what = "fstat";
  auto r = Call(kFstat, HandleBody(handle), what, ctx);
  if (!r) return core::Fail(r.error().err);
  if ((*r)->type != kAttrs) return core::Fail(Unexpected(what, (*r)->type).err);
  WireReader rd((*r)->body);
  Attrs a = ReadAttrs(rd);
  if (!rd.ok()) return core::Fail(what + ": 属性无效");
  return a;
}

// The entries of one NAME reply (bounded count; each entry needs at least 12 bytes). bytes:
// what the listing may still take (names, long names and attributes), lowered by this reply.
core::Status ParseNames(std::string_view body, std::vector<DirEntry>& out, size_t cap,
                        size_t* bytes, size_t bytes_cap) {
  // Example: with 1000 bytes left, a 300-byte reply leaves 700, and a following 800-byte reply
  // fails the listing.
  if (bytes) {
    if (body.size() > *bytes) {
      return core::Fail(fmt::format("目录列表超过 {} 字节的上限", bytes_cap));
    }
    *bytes -= body.size();
  }
  WireReader r(body);
  uint32_t count = r.U32();
  // The count is checked before the loop, so a claimed count the body cannot hold is refused at
  // once instead of driving the loop.
  if (!r.ok() || count > kMaxNamesPerPacket || count > body.size() / 12) {
    return core::Fail("服务器的名称列表无效");
  }
  for (uint32_t i = 0; i < count; ++i) {
    DirEntry e;
    e.name = std::string(r.Str(64 * 1024));
    r.Str(64 * 1024);  // the "ls -l" line, not used
    e.attrs = ReadAttrs(r);
    if (!r.ok()) return core::Fail("服务器的名称列表无效");
    // The entry cap is checked after parsing, so an entry is only refused once it has been read in
    // full.
    if (out.size() >= cap) return core::Fail(fmt::format("目录条目超过 {} 个", cap));
    out.push_back(std::move(e));
  }
  return core::Ok();
}

core::Result<std::string> SftpClient::RealPath(const std::string& path, const core::Context* ctx) {
  std::string what = "realpath " + path;
  auto r = Call(kRealpath, PathBody(path), what, ctx);
  if (!r) return core::Fail(r.error().err);
  if ((*r)->type != kName) return core::Fail(Unexpected(what, (*r)->type).err);
  std::vector<DirEntry> names;
  // A REALPATH reply must hold exactly one name; the cap of one makes a longer reply fail.
  if (auto st = ParseNames((*r)->body, names, 1); !st || names.size() != 1) {
    return core::Fail(what + ": 服务器的回复无效");
  }
  return names[0].name;
}

core::Result<std::vector<DirEntry>> SftpClient::ReadDir(const std::string& path,
                                                        const core::Context* ctx) {
  std::string what = "opendir " + path;
  // Lists a folder: opens it, repeats READDIR until the server's end-of-file status, then closes
  // the handle without waiting for that answer.
  auto h = Call(kOpendir, PathBody(path), what, ctx);
  if (!h) return core::Fail(h.error().err);
  if ((*h)->type != kHandle) return core::Fail(Unexpected(what, (*h)->type).err);
  WireReader hr((*h)->body);
  std::string handle(hr.Str(kMaxHandle));
  if (!hr.ok()) return core::Fail(what + ": 句柄无效");
  std::vector<DirEntry> out;
  core::Status st;
  size_t budget = limits_.listing_bytes;
  for (;;) {
    auto r = Call(kReaddir, HandleBody(handle), "readdir " + path, ctx);
    if (!r) {
      // Call reports the end-of-file status as an error with code kFxEof; that ends the loop as
      // success.
      if (r.error().code != kFxEof) st = core::Fail(r.error().err);
      break;
    }
    if ((*r)->type != kName) {
      st = core::Fail(Unexpected("readdir " + path, (*r)->type).err);
      break;
    }
    if (auto p =
            ParseNames((*r)->body, out, limits_.listing_entries, &budget, limits_.listing_bytes);
        !p) {
      st = core::FailWrap("readdir " + path, p.error());
      break;
    }
  }
  // Reached on every path after the folder opened, so the handle is closed after failures too.
  CloseHandleNoWait(handle);
  if (!st) return core::Fail(st.error());
  // "." and ".." are the server's, not entries of the folder.
  std::erase_if(out, [](const DirEntry& e) { return e.name == "." || e.name == ".."; });
  return out;
}

std::expected<void, RequestError> SftpClient::MkdirCode(const std::string& path, uint32_t mode,
                                                        const core::Context* ctx) {
  WireWriter w;
  w.Str(path).U32(0x4).U32(mode);  // attrs: permissions
  return CallStatus(kMkdir, w.Take(), "mkdir " + path, ctx);
}

core::Status SftpClient::Mkdir(const std::string& path, uint32_t mode, const core::Context* ctx) {
  return Plain(MkdirCode(path, mode, ctx));
}

core::Status SftpClient::Rmdir(const std::string& path, const core::Context* ctx) {
  return Plain(CallStatus(kRmdir, PathBody(path), "rmdir " + path, ctx));
}

core::Status SftpClient::Remove(const std::string& path, const core::Context* ctx) {
  return Plain(CallStatus(kRemove, PathBody(path), "remove " + path, ctx));
}

core::Status SftpClient::Rename(const std::string& from, const std::string& to,
                                const core::Context* ctx) {
  WireWriter w;
  w.Str(from).Str(to);
  return Plain(CallStatus(kRename, w.Take(), fmt::format("rename {} {}", from, to), ctx));
}

core::Status SftpClient::ReplaceRename(const std::string& from, const std::string& to,
                                       const core::Context* ctx) {
  // The extension replaces an existing target in one step.
  if (HasExtension(kPosixRename)) {
    WireWriter w;
    w.Str(kPosixRename).Str(from).Str(to);
    return Plain(CallStatus(kExtended, w.Take(), fmt::format("rename {} {}", from, to), ctx));
  }
  // Without it, an existing target is removed before the plain rename; any failed stat skips the
  // remove and leaves the rename to decide.
  auto st = StatCode(to, ctx);
  if (st) {
    if (auto rm = Remove(to, ctx); !rm) return rm;
  }
  return Rename(from, to, ctx);
}

core::Result<StatVfs> SftpClient::StatVfsOf(const std::string& path, const core::Context* ctx) {
  std::string what = "statvfs " + path;
  if (!HasExtension(kStatVfs)) return core::Fail(what + ": " + StatusText(kFxOpUnsupported));
  WireWriter w;
  w.Str(kStatVfs).Str(path);
  auto r = Call(kExtended, w.Take(), what, ctx);
  if (!r) return core::Fail(r.error().err);
  if ((*r)->type != kExtendedReply) return core::Fail(Unexpected(what, (*r)->type).err);
  WireReader rd((*r)->body);
  StatVfs v;
  // The reply holds eleven 64-bit fields in this order.
  for (uint64_t* f : {&v.bsize, &v.frsize, &v.blocks, &v.bfree, &v.bavail, &v.files, &v.ffree,
                      &v.favail, &v.fsid, &v.flag, &v.namemax}) {
    *f = rd.U64();
  }
  if (!rd.ok()) return core::Fail(what + ": 服务器的回复无效");
  return v;
}

// The waiting form of OpenLater and OpenResult: the same request, sent and answered in one call.
core::Result<std::string> SftpClient::OpenFile(const std::string& path, uint32_t flags,
                                               std::optional<uint32_t> perm,
                                               const core::Context* ctx) {
  WireWriter w;
  w.Str(path).U32(flags);
  if (perm) {
    w.U32(0x4).U32(*perm);
  } else {
    w.U32(0);
  }
  std::string what = "open " + path;
  auto r = Call(kOpen, w.Take(), what, ctx);
  if (!r) return core::Fail(r.error().err);
  if ((*r)->type != kHandle) return core::Fail(Unexpected(what, (*r)->type).err);
  WireReader rd((*r)->body);
  std::string handle(rd.Str(kMaxHandle));
  if (!rd.ok()) return core::Fail(what + ": 句柄无效");
  return handle;
}

core::Status SftpClient::CloseHandle(const std::string& handle, const core::Context* ctx) {
  return Plain(CallStatus(kClose, HandleBody(handle), "close", ctx));
}

core::Status SftpClient::Fsync(const std::string& handle, const core::Context* ctx) {
  // A server without the extension skips the sync and the call succeeds.
  if (!HasExtension(kFsync)) return core::Ok();
  WireWriter w;
  w.Str(kFsync).Str(handle);
  return Plain(CallStatus(kExtended, w.Take(), "fsync", ctx));
}

void SftpClient::CloseHandleNoWait(const std::string& handle) {
  (void)Send(kClose, HandleBody(handle));
}

// Queues fsync (when asked for and offered), close and the replacing rename without waiting
// between them, so the commit needs about one round trip; CommitResult collects the answers.
// Without the rename extension nothing is sent and CommitResult does the steps one by one.
SftpClient::PendingCommit SftpClient::CommitLater(const std::string& handle, const std::string& tmp,
                                                  const std::string& target, bool sync) {
  PendingCommit p;
  p.handle = handle;
  p.tmp = tmp;
  p.target = target;
  p.sync = sync;
  if (!HasExtension(kPosixRename)) {
    p.fallback = true;
    return p;
  }
  if (sync && HasExtension(kFsync)) {
    WireWriter w;
    w.Str(kFsync).Str(handle);
    p.steps.push_back(StatusLater(kExtended, w.Take(), "fsync"));
  }
  p.steps.push_back(StatusLater(kClose, HandleBody(handle), "close"));
  WireWriter w;
  w.Str(kPosixRename).Str(tmp).Str(target);
  p.steps.push_back(StatusLater(kExtended, w.Take(), fmt::format("rename {} {}", tmp, target)));
  return p;
}

core::Status SftpClient::CommitResult(PendingCommit& p, const core::Context* ctx) {
  if (p.fallback) {
    // A failed sync still closes the handle, so the handle is not left open.
    if (auto st = p.sync ? Fsync(p.handle, ctx) : core::Ok(); !st) {
      (void)CloseHandle(p.handle, ctx);
      return st;
    }
    if (auto st = CloseHandle(p.handle, ctx); !st) return st;
    return ReplaceRename(p.tmp, p.target, ctx);
  }
  // Every answer is taken (none is left behind), the first failure is returned.
  core::Status out;
  // Every step is waited on, so no answer is left pending; out starts as success, so only the
  // first failure is kept.
  for (auto& s : p.steps) {
    auto r = StatusResult(s, ctx);
    if (!r && out) out = core::Fail(r.error().err);
  }
  return out;
}

core::Status SftpClient::CommitUpload(const std::string& handle, const std::string& tmp,
                                      const std::string& target, bool sync,
                                      const core::Context* ctx) {
  auto p = CommitLater(handle, tmp, target, sync);
  return CommitResult(p, ctx);
}

// As CommitLater without a rename: a file written in place is only synced and closed.
core::Status SftpClient::FinishInPlace(const std::string& handle, const core::Context* ctx) {
  std::vector<PendingStatus> steps;
  if (HasExtension(kFsync)) {
    WireWriter w;
    w.Str(kFsync).Str(handle);
    steps.push_back(StatusLater(kExtended, w.Take(), "fsync"));
  }
  steps.push_back(StatusLater(kClose, HandleBody(handle), "close"));
  core::Status out;
  for (auto& s : steps) {
    auto r = StatusResult(s, ctx);
    if (!r && out) out = core::Fail(r.error().err);
  }
  return out;
}

namespace {

// READ body: handle, offset, then the number of bytes wanted.
std::string ReadBody(std::string_view handle, uint64_t off, uint32_t len) {
  WireWriter w;
  w.Str(handle).U64(off).U32(len);
  return w.Take();
}

}  // namespace

core::Status SftpClient::ReadAll(
    const std::string& handle, uint64_t size_hint,
    const std::function<core::Status(uint64_t, std::string_view)>& sink, const core::Context& ctx) {
  return ReadAllLanes({Lane{this, handle}}, size_hint, sink, ctx);
}

// Reads a file with up to kWindow requests in flight per lane, new pieces going round the lanes in
// turn and answers taken in the order sent. The sink gets pieces by offset, not always in order: a
// short read's remainder is sent last and so arrives after later pieces.
core::Status SftpClient::ReadAllLanes(
    const std::vector<Lane>& lanes, uint64_t size_hint,
    const std::function<core::Status(uint64_t, std::string_view)>& sink, const core::Context& ctx) {
  if (lanes.empty()) return core::Fail("read: 没有可用的通道");
  struct Req {
    const Lane* lane;
    uint64_t off;
    uint32_t len;
    ReplyPtr reply;
  };
  std::deque<Req> inflight;
  // Example: with three lanes the window is three times kWindow.
  const size_t window = kWindow * lanes.size();
  size_t turn = 0;  // the lane of the next new piece
  uint64_t next = 0;
  std::optional<uint64_t> eof_at;
  auto issue = [&](const Lane& lane, uint64_t off, uint32_t len) -> core::Status {
    auto r = lane.client->Send(kRead, ReadBody(lane.handle, off, len));
    if (!r) return core::FailWrap("read", r.error());
    inflight.push_back({&lane, off, len, *r});
    return core::Ok();
  };
  for (;;) {
    // Keep the window full: pieces that end exactly at the expected end, and one request at
    // the end itself that finds it in the same round trip (or finds that the file grew: then
    // one request at a time follows it).
    while (!eof_at && inflight.size() < window && (next <= size_hint || inflight.empty())) {
      if (ctx.Done()) return core::Fail(ctx.Err());
      uint32_t len = kChunk;
      if (next < size_hint)
        len = static_cast<uint32_t>(std::min<uint64_t>(kChunk, size_hint - next));
      if (auto st = issue(lanes[turn], next, len); !st) return st;
      turn = (turn + 1) % lanes.size();
      next += len;
    }
    if (inflight.empty()) return core::Ok();
    Req q = std::move(inflight.front());
    inflight.pop_front();
    if (auto st = q.lane->client->Wait(q.reply, &ctx); !st)
      return core::FailWrap("read", st.error());
    if (ctx.Done()) return core::Fail(ctx.Err());
    if (q.reply->type == kStatus) {
      auto [code, msg] = ParseStatus(q.reply->body);
      if (code == kFxEof) {
        // eof_at keeps the lowest offset at which the server reported the end; no new pieces are
        // sent after it.
        eof_at = std::min(eof_at.value_or(q.off), q.off);
        continue;
      }
      return core::Fail(StatusError("read", q.reply->body).err);
    }
    if (q.reply->type != kData) return core::Fail(Unexpected("read", q.reply->type).err);
    WireReader rd(q.reply->body);
    std::string_view data = rd.Str(kMaxPacket);
    // An empty piece or one longer than asked for is refused, so every piece moves the file
    // forward within its range.
    if (!rd.ok() || data.size() > q.len || data.empty()) {
      return core::Fail("read: 服务器的数据回复无效");
    }
    if (eof_at && q.off >= *eof_at) continue;  // past an end seen earlier: the file shrank
    if (auto st = sink(q.off, data); !st) return st;
    if (data.size() < q.len) {
      // A short read: ask for the rest of this piece again, on the same channel.
      if (auto st = issue(*q.lane, q.off + data.size(), q.len - static_cast<uint32_t>(data.size()));
          !st) {
        return st;
      }
    }
  }
}

// Reads at most max+1 bytes, so the caller can tell a file longer than max by a result longer than
// max. The sink writes each piece at its offset, so out-of-order pieces land in place.
core::Result<std::string> SftpClient::ReadUpTo(const std::string& handle, uint64_t size_hint,
                                               uint64_t max, const core::Context* ctx) {
  std::string out;
  core::Context c = ctx ? *ctx : core::Context::Background();
  // A fixed sentinel: core::Is tells this deliberate stop from a real failure, which is then
  // returned instead of the bytes.
  static const core::Error kEnough = core::Error::Sentinel("enough");
  auto st = ReadAll(
      handle, std::min(size_hint, max),
      [&](uint64_t off, std::string_view data) -> core::Status {
        if (off > max) return core::Fail(kEnough);
        // Example: max 10, a 5-byte piece at offset 8 keeps 3 bytes, out reaches 11 bytes, and the
        // read stops as "enough".
        size_t keep = static_cast<size_t>(std::min<uint64_t>(data.size(), max + 1 - off));
        if (out.size() < off + keep) out.resize(off + keep);
        out.replace(off, keep, data.substr(0, keep));
        if (out.size() > max) return core::Fail(kEnough);
        return core::Ok();
      },
      c);
  if (!st && !core::Is(st.error(), kEnough)) return core::Fail(st.error());
  return out;
}

core::Status SftpClient::WriteAll(const std::string& handle,
                                  const std::function<core::Result<size_t>(char*, size_t)>& source,
                                  const std::function<void(size_t)>& acked,
                                  const core::Context& ctx) {
  return WriteAllLanes({Lane{this, handle}}, source, acked, ctx);
}

// Writes what source yields, in order, with up to kWindow writes in flight per lane, offsets
// rising with each piece. source returning zero marks the end. buf can be refilled right after
// each Send because the packet holds its own copy of the bytes.
core::Status SftpClient::WriteAllLanes(
    const std::vector<Lane>& lanes,
    const std::function<core::Result<size_t>(char*, size_t)>& source,
    const std::function<void(size_t)>& acked, const core::Context& ctx) {
  if (lanes.empty()) return core::Fail("write: 没有可用的通道");
  struct Req {
    const Lane* lane;
    uint32_t len;
    ReplyPtr reply;
  };
  std::deque<Req> inflight;
  const size_t window = kWindow * lanes.size();
  size_t turn = 0;  // the lane of the next piece
  uint64_t off = 0;
  bool src_end = false;
  std::string buf(kChunk, '\0');
  for (;;) {
    while (!src_end && inflight.size() < window) {
      if (ctx.Done()) return core::Fail(ctx.Err());
      auto n = source(buf.data(), buf.size());
      if (!n) return core::Fail(n.error());
      if (*n == 0) {
        src_end = true;
        break;
      }
      const Lane& lane = lanes[turn];
      turn = (turn + 1) % lanes.size();
      WireWriter w;
      w.Str(lane.handle).U64(off).Str(std::string_view(buf.data(), *n));
      auto r = lane.client->Send(kWrite, w.Take());
      if (!r) return core::FailWrap("write", r.error());
      inflight.push_back({&lane, static_cast<uint32_t>(*n), *r});
      off += *n;
    }
    if (inflight.empty()) return core::Ok();
    Req q = std::move(inflight.front());
    inflight.pop_front();
    if (auto st = q.lane->client->Wait(q.reply, &ctx); !st) {
      return core::FailWrap("write", st.error());
    }
    if (ctx.Done()) return core::Fail(ctx.Err());
    if (q.reply->type != kStatus) return core::Fail(Unexpected("write", q.reply->type).err);
    auto [code, msg] = ParseStatus(q.reply->body);
    if (code != kFxOk) return core::Fail(StatusError("write", q.reply->body).err);
    // acked gets each piece's length once the server confirms it, in the order the writes were
    // sent.
    if (acked) acked(q.len);
  }
}

}  // namespace files
