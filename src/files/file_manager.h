#pragma once
// The file manager: one SFTP client per SSH session (opened on the session's own connection
// on first use), the remote file operations of the file panel and the editor, local folder
// operations, and transfers with progress events, cancel and four copy slots per session.
//
// Locks (order where two are held: mu_ before sem_mu_; cancel_mu_ never with another):
//   mu_        guards clients_ and opening_. Never held while a client is being opened: the
//              first call of a session registers an opening that later calls of the same
//              session wait on (so one session never opens two clients), and other sessions'
//              lookups go on meanwhile. Opening is bounded by kOpenTimeout.
//   sem_mu_    guards sems_.
//   cancel_mu_ guards cancels_; cancel functions are called after it is released.
//   lanes_mu_  guards extra_lanes_; never held with another.
// No lock is held while a request waits on the server.
//
// Copies never destroy what they replace: the bytes go to a temporary name beside the target
// and are renamed over it only once complete (synced first); a failed or cancelled copy
// removes its temporary and leaves an existing target as it was.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "bridge/emitter.h"
#include "connection/session_manager.h"
#include "core/context.h"
#include "core/error.h"
#include "core/time_text.h"
#include "files/sftp_client.h"

namespace files {

inline constexpr uint64_t kEditorMaxBytes = 5 * 1024 * 1024;
inline constexpr size_t kProgressStep = 256 * 1024;  // bytes between two progress events
inline constexpr int kSessionSlots = 4;
// A copy of at least kLanesMinBytes goes over up to kLanesPerCopy channels (see
// SftpClient::ReadAllLanes and WriteAllLanes); a session has at most kMaxExtraLanes channels beyond
// its own client for this, so its server's per-connection channel limit (10 by default) keeps room
// for the terminal, metrics and commands.
inline constexpr uint64_t kLanesMinBytes = 16 * 1024 * 1024;
inline constexpr int kLanesPerCopy = 3;
inline constexpr int kMaxExtraLanes = 2;
inline constexpr int kBatchGate = 4;
inline constexpr std::chrono::seconds kOpenTimeout{30};
// Longest name (one path element) and path accepted from the page.
inline constexpr size_t kMaxNameBytes = 255;
inline constexpr size_t kMaxPathBytes = 4096;

struct FileInfo {
  std::string name;
  std::string path;
  int64_t size = 0;
  std::string mode;  // "drwxr-xr-x"
  core::SysTime mod_time{};
  bool is_dir = false;
};
void to_json(nlohmann::json& j, const FileInfo& v);

struct TransferProgress {
  std::string transfer_id, session_id, file_name;
  int64_t total = 0, transferred = 0;
  double percent = 0;
  bool done = false;
  std::string error;      // left out when empty
  std::string direction;  // "upload" / "download"
  std::string local_path, remote_path, job_id;
  bool cancelled = false;
  // The folder took no temporary: the file itself was written over ("inPlace", only when
  // true; a failure then may leave it cut short).
  bool in_place = false;
};
void to_json(nlohmann::json& j, const TransferProgress& v);

struct UploadBatchEvent {
  std::string session_id, batch_id, phase;
  int64_t total = 0, success = 0, failed = 0;
  std::vector<std::string> errors;  // left out when empty
  std::string direction;
  bool cancelled = false;
};
void to_json(nlohmann::json& j, const UploadBatchEvent& v);

// The ten-character mode text ("-rw-r--r--", "drwxr-xr-x", "lrwxrwxrwx", ...).
std::string ModeText(uint32_t mode);
// Joins a remote directory and a name: the name alone for "" and ".", no doubled "/".
std::string JoinRemote(const std::string& dir, const std::string& name);
// The elements of a relative path ("\" counts as "/"), empty ones dropped.
std::vector<std::string> SplitRel(const std::string& rel);
// "~", "" and "~/..." stand for the home directory.
core::Result<std::string> ExpandHome(const std::string& path);
// True when the first 8 KiB look binary (a zero byte, or over 5 % control bytes).
bool LooksBinary(std::string_view data);

// A counting semaphore whose waits end with a context.
class Slots {
 public:
  explicit Slots(int n) : free_(n) {}
  // Takes a slot, or fails with the context's error when it ends first.
  core::Status Acquire(const core::Context& ctx);
  void Release();

 private:
  std::mutex mu_;  // guards free_
  std::condition_variable cv_;
  int free_;
};

// A job (batch upload or folder download) or a lone copy runs under one of these.
struct JobScope {
  core::Context ctx = core::Context::Background();
  std::string job_id;  // empty outside a job
};

class UploadPipe;

class Manager {
 public:
  // conn: the session manager (must outlive this). emitter may be null (no events). Every
  // transfer and remote write runs under a child of parent (the application's lifetime): its
  // end, or this manager's, ends them.
  Manager(connection::Manager& conn, bridge::Emitter* emitter,
          const core::Context& parent = core::Context::Background());
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // ctx (the bound call's) ends a wait on the server early.
  core::Result<std::vector<FileInfo>> ListRemote(const std::string& sid, const std::string& dir,
                                                 const core::Context* ctx = nullptr);
  core::Result<std::string> HomeDir(const std::string& sid);
  core::Status MakeDirRemote(const std::string& sid, const std::string& path);
  core::Status CreateFileRemote(const std::string& sid, const std::string& path);
  // overwrite: an existing target is replaced (the user confirmed it); otherwise refused.
  core::Status RenameRemote(const std::string& sid, const std::string& from, const std::string& to,
                            bool overwrite = false);
  core::Status RemoveAll(const std::string& sid, const std::string& path);
  core::Status DeleteRemote(const std::string& sid, const std::string& path);
  core::Result<std::string> ReadFileRemote(const std::string& sid, const std::string& path);
  core::Status WriteFileRemote(const std::string& sid, const std::string& path,
                               const std::string& content);
  core::Result<std::vector<FileInfo>> ListLocal(const std::string& dir);
  core::Status DeleteLocal(const std::string& path);
  core::Status MakeDirLocal(const std::string& path);
  // Drops the session's client and copy slots (every ending of a session calls this).
  void CloseSession(const std::string& sid);

  // Transfers. Each returns when the whole copy, folder or batch has ended.
  core::Status UploadPathsBatch(const std::string& sid, const std::vector<std::string>& paths,
                                const std::string& remote_dir);
  core::Status UploadPath(const std::string& sid, const std::string& local,
                          const std::string& remote_dir);
  core::Status Upload(const std::string& sid, const std::string& local, const std::string& remote);
  core::Status DownloadPath(const std::string& sid, const std::string& remote,
                            const std::string& local);
  core::Status Download(const std::string& sid, const std::string& remote,
                        const std::string& local);
  bool CancelTransfer(const std::string& id);

  // The session's client (opened on first use).
  core::Result<std::shared_ptr<SftpClient>> GetSftp(const std::string& sid);
  // Limits of clients opened from now on (tests shorten the request time-out).
  void SetClientLimits(ClientLimits limits);

  // The bytes of a remote file written through a temporary beside it, renamed over it when
  // complete. An existing file keeps its mode (and group, where the server allows it); a
  // link is written through to the file it points at; where the folder takes no temporary,
  // the file itself is written over (*in_place set). new_mode: the mode of a new file.
  using Source = std::function<core::Result<size_t>(char*, size_t)>;
  core::Status PutRemote(const std::shared_ptr<SftpClient>& c, const std::string& sid,
                         const std::string& remote, uint32_t new_mode, uint64_t size,
                         const Source& source, const std::function<void(size_t)>& acked,
                         const core::Context& ctx, bool* in_place);

  // An extra channel of one large copy, with the file open on it. Opening gives as many as
  // could be had (none for a small file or when the session has no room left).
  struct ExtraLane {
    std::shared_ptr<SftpClient> client;
    std::string handle;
  };

 private:
  friend class UploadPipe;
  struct Walk;
  // A client being opened; later callers of the same session wait for its result.
  struct Opening {
    std::mutex m;  // guards done and result
    std::condition_variable cv;
    bool done = false;
    core::Result<std::shared_ptr<SftpClient>> result = core::Fail("");
  };
  core::Result<std::shared_ptr<SftpClient>> OpenClient(const std::string& sid);
  // Job bookkeeping.
  std::pair<JobScope, std::function<void()>> BeginJob();
  // The scope of a copy outside a job: under the manager's lifetime.
  JobScope LoneJob() const { return JobScope{lifetime_, {}}; }
  void RegisterCancel(const std::string& id, std::function<void()> cancel);
  void UnregisterCancel(const std::string& id);
  // A slot of the session (created on first use); returns its release step.
  core::Result<std::function<void()>> Acquire(const core::Context& ctx, const std::string& sid);

  core::Status UploadItem(const JobScope& job, const std::string& sid, const std::string& local,
                          const std::string& remote_dir);
  core::Status UploadFile(const JobScope& job, const std::string& sid, const std::string& local,
                          const std::string& remote);
  core::Status DownloadDir(const JobScope& job, const std::shared_ptr<SftpClient>& c,
                           const std::string& sid, const std::string& remote,
                           const std::string& local, int64_t& count);
  core::Status DownloadDirAt(const JobScope& job, const std::shared_ptr<SftpClient>& c,
                             const std::string& sid, const std::string& remote,
                             const std::string& local, int64_t& count, int depth);
  // One file to a temporary beside `local`, renamed into place when complete. `fetched`: the
  // file's bytes, already read from the server (a folder's small files are read ahead).
  core::Status DownloadFile(const JobScope& job, const std::shared_ptr<SftpClient>& c,
                            const std::string& sid, const std::string& remote,
                            const std::string& local, std::optional<uint64_t> size_hint,
                            const std::string* fetched = nullptr);
  std::vector<ExtraLane> OpenExtraLanes(const std::string& sid, const std::string& remote,
                                        uint32_t flags, uint64_t size);
  void CloseExtraLanes(const std::string& sid, std::vector<ExtraLane>& lanes);
  void ReleaseLanes(const std::string& sid, int n);  // gives back n of the session's count
  core::Status RemoveTree(const std::shared_ptr<SftpClient>& c, const std::string& path, int depth);

  void Emit(const std::string& name, const nlohmann::json& payload);

  connection::Manager& conn_;
  bridge::Emitter* emitter_;
  const core::Context lifetime_;  // ended by the parent or at destruction

  std::mutex mu_;  // guards clients_, opening_ and limits_ (never held while a client is opened)
  ClientLimits limits_;
  std::map<std::string, std::shared_ptr<SftpClient>> clients_;
  std::map<std::string, std::shared_ptr<Opening>> opening_;
  std::mutex sem_mu_;  // guards sems_
  std::map<std::string, std::shared_ptr<Slots>> sems_;
  std::mutex lanes_mu_;                     // guards extra_lanes_
  std::map<std::string, int> extra_lanes_;  // extra read channels open, by session
  std::mutex cancel_mu_;                    // guards cancels_
  std::map<std::string, std::function<void()>> cancels_;
};

}  // namespace files
