#pragma once
// An SFTP version 3 client on one "sftp" subsystem channel of an existing SSH connection.
//
// Any number of threads may issue requests at once: every request gets its own id and reply
// slot, one reader thread takes the server's packets off the channel and hands each reply to
// its slot, so replies may come in any order. Copies keep a window of requests in flight
// (ReadAll / WriteAll) instead of one request per round trip.
//
// Ways the client ends (each marked "[end N]" in the code):
//   1. Close() by its owner (the session's client is dropped);
//   2. the channel ends or fails (server's sftp process killed, connection dropped);
//   3. the server breaks the protocol (packet over the size cap, malformed reply);
//   4. the server stays silent past the request time-out while requests wait on it.
// In every case each waiting request fails with the reason and later requests fail at once.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "ssh/ssh_channel.h"
#include "ssh/ssh_connection.h"

namespace files {

// Limits on what the server may send.
inline constexpr uint32_t kMaxPacket = 1024 * 1024;     // one packet, length field included
inline constexpr uint32_t kMaxNamesPerPacket = 20'000;  // entries of one NAME reply
inline constexpr size_t kMaxDirEntries = 500'000;       // entries of one whole listing
inline constexpr uint32_t kMaxHandle = 256;             // SFTP v3 caps handles at 256 bytes
// Bytes of one whole listing (names, long names and attributes as the server sent them).
inline constexpr size_t kMaxListingBytes = 64 * 1024 * 1024;
// A server that sends nothing for this long while requests wait on it is taken for stuck.
inline constexpr std::chrono::milliseconds kRequestTimeout{30'000};

// What one client allows its server (tests make them small).
struct ClientLimits {
  // No byte on the channel for this long while a request waits: every waiting request fails
  // and the client ends. Counted from the last byte received or the first request sent after
  // a quiet spell, so a copy that keeps data moving never runs into it.
  std::chrono::milliseconds request_timeout = kRequestTimeout;
  size_t listing_bytes = kMaxListingBytes;
  size_t listing_entries = kMaxDirEntries;
};

// Status codes of the protocol.
enum SftpStatus : uint32_t {
  kFxOk = 0,
  kFxEof = 1,
  kFxNoSuchFile = 2,
  kFxPermissionDenied = 3,
  kFxFailure = 4,
  kFxBadMessage = 5,
  kFxNoConnection = 6,
  kFxConnectionLost = 7,
  kFxOpUnsupported = 8,
};

// Open flags.
inline constexpr uint32_t kOpenRead = 0x01;
inline constexpr uint32_t kOpenWrite = 0x02;
inline constexpr uint32_t kOpenAppend = 0x04;
inline constexpr uint32_t kOpenCreate = 0x08;
inline constexpr uint32_t kOpenTruncate = 0x10;
inline constexpr uint32_t kOpenExclusive = 0x20;

struct Attrs {
  std::optional<uint64_t> size;
  std::optional<uint32_t> uid, gid;
  std::optional<uint32_t> permissions;  // st_mode bits, type included
  std::optional<uint32_t> atime, mtime;
  bool IsDir() const;
  bool IsRegular() const;
  bool IsLink() const;
};

struct DirEntry {
  std::string name;
  Attrs attrs;
};

struct StatVfs {
  uint64_t bsize = 0, frsize = 0, blocks = 0, bfree = 0, bavail = 0, files = 0, ffree = 0,
           favail = 0, fsid = 0, flag = 0, namemax = 0;
};

// The failure of one request: the server's status code beside the text.
struct RequestError {
  uint32_t code = kFxFailure;
  core::Error err;
};

class SftpClient : public std::enable_shared_from_this<SftpClient> {
 public:
  // Opens the channel, asks for the subsystem and exchanges versions.
  static core::Result<std::shared_ptr<SftpClient>> Open(
      const std::shared_ptr<ssh::SshConnection>& conn, const core::Context* ctx = nullptr,
      ClientLimits limits = {});
  ~SftpClient();
  SftpClient(const SftpClient&) = delete;
  SftpClient& operator=(const SftpClient&) = delete;

  // [end 1] Ends the client; waiting requests fail. Repeated calls do nothing more.
  void Close();
  bool Closed() const;
  bool HasExtension(std::string_view name) const;

  // Single requests. Errors read "<op> <path>: <reason>"; the code is kept in LastCode-like
  // form through the *Code variants where callers branch on it.
  core::Result<Attrs> Stat(const std::string& path, const core::Context* ctx = nullptr);
  core::Result<Attrs> LStat(const std::string& path, const core::Context* ctx = nullptr);
  // Stat with the server's status code on failure (NO_SUCH_FILE tells "absent").
  std::expected<Attrs, RequestError> StatCode(const std::string& path,
                                              const core::Context* ctx = nullptr);
  core::Result<std::string> RealPath(const std::string& path, const core::Context* ctx = nullptr);
  core::Result<std::vector<DirEntry>> ReadDir(const std::string& path,
                                              const core::Context* ctx = nullptr);
  core::Status Mkdir(const std::string& path, uint32_t mode = 0755,
                     const core::Context* ctx = nullptr);
  std::expected<void, RequestError> MkdirCode(const std::string& path, uint32_t mode,
                                              const core::Context* ctx = nullptr);
  core::Status Rmdir(const std::string& path, const core::Context* ctx = nullptr);
  core::Status Remove(const std::string& path, const core::Context* ctx = nullptr);
  // The protocol's plain rename (the server refuses an existing target).
  core::Status Rename(const std::string& from, const std::string& to,
                      const core::Context* ctx = nullptr);
  // Replaces an existing target atomically (posix-rename@openssh.com); without the extension,
  // removes the target first and renames (not atomic).
  core::Status ReplaceRename(const std::string& from, const std::string& to,
                             const core::Context* ctx = nullptr);
  core::Result<StatVfs> StatVfsOf(const std::string& path, const core::Context* ctx = nullptr);

  // Files by handle.
  core::Result<std::string> OpenFile(const std::string& path, uint32_t flags,
                                     std::optional<uint32_t> perm = std::nullopt,
                                     const core::Context* ctx = nullptr);
  core::Status CloseHandle(const std::string& handle, const core::Context* ctx = nullptr);
  core::Result<Attrs> FStat(const std::string& handle, const core::Context* ctx = nullptr);
  // fsync@openssh.com; does nothing when the server does not offer it.
  core::Status Fsync(const std::string& handle, const core::Context* ctx = nullptr);
  // Sends the close and does not wait for its answer (a file only read from).
  void CloseHandleNoWait(const std::string& handle);
  // A stat sent now and answered later, so its round trip overlaps other requests.
  struct Reply;  // one request's reply slot (defined with the client)
  struct PendingStat {
    std::string path;
    std::shared_ptr<Reply> reply;  // empty when the send failed
    std::optional<core::Error> send_error;
  };
  PendingStat StatLater(const std::string& path);
  // The same for an lstat (a link is reported as the link).
  PendingStat LStatLater(const std::string& path);
  std::expected<Attrs, RequestError> StatResult(PendingStat& p, const core::Context* ctx = nullptr);
  // An open sent now and answered later (its round trip overlaps the stat of the target).
  struct PendingOpen {
    std::string path;
    std::shared_ptr<Reply> reply;
    std::optional<core::Error> send_error;
  };
  PendingOpen OpenLater(const std::string& path, uint32_t flags,
                        std::optional<uint32_t> perm = std::nullopt);
  std::expected<std::string, RequestError> OpenResult(PendingOpen& p,
                                                      const core::Context* ctx = nullptr);
  // Any request whose STATUS answer is wanted later (sent now, in order with the others).
  struct PendingStatus {
    std::string what;
    std::shared_ptr<Reply> reply;
    std::optional<core::Error> send_error;
  };
  // Sets the permission bits (and with gid the owner and group) of an open file.
  PendingStatus SetModeLater(const std::string& handle, uint32_t mode);
  PendingStatus SetOwnerLater(const std::string& handle, uint32_t uid, uint32_t gid);
  PendingStatus RemoveLater(const std::string& path);
  // One write of data at offset.
  PendingStatus WriteLater(const std::string& handle, uint64_t offset, std::string_view data);
  // True when the request's answer is here (or it never went out, or the client ended), so
  // taking its result does not wait.
  bool Answered(const std::shared_ptr<Reply>& r) const;
  std::expected<void, RequestError> StatusResult(PendingStatus& p,
                                                 const core::Context* ctx = nullptr);
  // The end of a complete upload in one round trip: sync (when offered and asked), close, and
  // rename the temporary over the target (posix-rename@openssh.com), sent together and answered in
  // order (the server handles one request after the other). Without the rename extension
  // the target is removed first and renamed after (not atomic). The first failure is
  // returned.
  core::Status CommitUpload(const std::string& handle, const std::string& tmp,
                            const std::string& target, bool sync,
                            const core::Context* ctx = nullptr);
  // CommitUpload in two halves: the requests go out now, their answers are taken later (so
  // several files' commits are in flight at once).
  struct PendingCommit {
    std::vector<PendingStatus> steps;
    bool fallback = false;  // the server has no posix-rename: CommitUpload's path, later
    std::string handle, tmp, target;
    bool sync = false;
  };
  PendingCommit CommitLater(const std::string& handle, const std::string& tmp,
                            const std::string& target, bool sync);
  core::Status CommitResult(PendingCommit& p, const core::Context* ctx = nullptr);
  // The end of a write in place: sync (when offered), then close, sent together.
  core::Status FinishInPlace(const std::string& handle, const core::Context* ctx = nullptr);

  // Pipelined copies. Request sizes and the number in flight.
  static constexpr uint32_t kChunk = 64 * 1024;
  static constexpr size_t kWindow = 64;  // 4 MiB in flight: 50 ms at 80+ MB/s

  // Reads the file from offset 0 to its end. sink(offset, bytes) gets every piece exactly
  // once, on the calling thread, in arrival order (offsets may jump: short reads are asked
  // again). size_hint (the size when opened) keeps small files to one request beyond their
  // end; the read still follows a file that grew. Stops with the sink's error, a request's
  // error, or the context's.
  core::Status ReadAll(const std::string& handle, uint64_t size_hint,
                       const std::function<core::Status(uint64_t, std::string_view)>& sink,
                       const core::Context& ctx);
  // One channel's share of a read over several channels: a client on the same connection and
  // the file's handle on it.
  struct Lane {
    SftpClient* client = nullptr;
    std::string handle;
  };
  // ReadAll over several channels at once. The SSH library grants each channel a fixed
  // receive window (about 1.25 MB), which caps one channel at window / round trip; requests
  // spread over the lanes in turn add their windows up. kWindow requests per lane are in
  // flight; the sink gets the pieces on the calling thread in the order they were asked for.
  static core::Status ReadAllLanes(
      const std::vector<Lane>& lanes, uint64_t size_hint,
      const std::function<core::Status(uint64_t, std::string_view)>& sink,
      const core::Context& ctx);
  // Writes from offset 0 whatever source gives (source returns 0 at its end) and calls
  // acked(n) as the server confirms each piece, in order.
  core::Status WriteAll(const std::string& handle,
                        const std::function<core::Result<size_t>(char*, size_t)>& source,
                        const std::function<void(size_t)>& acked, const core::Context& ctx);
  // WriteAll over several channels at once (the file opened for writing on each), as
  // ReadAllLanes: the source is read on the calling thread, pieces are dealt out to the lanes
  // in turn, and acked(n) follows the order of the pieces.
  static core::Status WriteAllLanes(
      const std::vector<Lane>& lanes,
      const std::function<core::Result<size_t>(char*, size_t)>& source,
      const std::function<void(size_t)>& acked, const core::Context& ctx);
  // Reads at most max bytes from offset 0 (the editor's read); more than max arriving is
  // reported by the result's size being max + 1 at most.
  core::Result<std::string> ReadUpTo(const std::string& handle, uint64_t size_hint, uint64_t max,
                                     const core::Context* ctx = nullptr);

 private:
  SftpClient() = default;
  using ReplyPtr = std::shared_ptr<Reply>;

  // Sends one request of type t with body (the id is put in front). Fails when the client
  // has ended or the channel write fails.
  core::Result<ReplyPtr> Send(uint8_t type, std::string_view body);
  // Waits for the reply (or the client's end, or ctx's).
  core::Status Wait(const ReplyPtr& r, const core::Context* ctx);
  // Send + Wait, turning a STATUS other than OK into an error "<what>: <reason>".
  std::expected<ReplyPtr, RequestError> Call(uint8_t type, std::string_view body,
                                             const std::string& what, const core::Context* ctx);
  std::expected<void, RequestError> CallStatus(uint8_t type, std::string_view body,
                                               const std::string& what, const core::Context* ctx);
  void ReaderLoop();
  void Dispatch(std::string_view pkt);
  // True when requests wait and nothing came for the request time-out.
  bool Stalled(std::chrono::steady_clock::time_point now);
  PendingStatus StatusLater(uint8_t type, std::string_view body, std::string what);
  void Fail(const core::Error& why);  // [end 2], [end 3] and [end 4]

  std::shared_ptr<ssh::SshChannel> ch_;
  std::thread reader_;
  std::set<std::string, std::less<>> extensions_;  // written once before the reader starts
  ClientLimits limits_;                            // written once before the reader starts

  mutable std::mutex mu_;       // guards next_id_, pending_, ended_, end_error_ and every Reply
  std::condition_variable cv_;  // a reply arrived or the client ended
  uint32_t next_id_ = 1;
  std::map<uint32_t, ReplyPtr> pending_;
  bool ended_ = false;
  std::optional<core::Error> end_error_;
  // When the quiet spell the time-out counts began: the last byte received, or the first
  // request sent while none was waiting.
  std::chrono::steady_clock::time_point quiet_since_ = std::chrono::steady_clock::now();
};

// "<op> <path>: <reason>" texts for a status code without a message from the server.
std::string StatusText(uint32_t code);

}  // namespace files
