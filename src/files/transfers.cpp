// Transfers of the file manager: single copies, folder walks, batches, jobs and cancel.
#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>
#include <future>
#include <map>

#include "bridge/events.h"
#include "core/context_errors.h"
#include "core/json_bounded.h"
#include "core/logger.h"
#include "core/task_group.h"
#include "core/uuid.h"
#include "files/file_manager.h"
#include "files/path_rules.h"

namespace files {

namespace {

constexpr int kMaxWalkDepth = 128;
// A folder download reads up to kAheadFiles files of at most kAheadMax bytes ahead.
constexpr size_t kAheadFiles = 8;
constexpr uint64_t kAheadMax = 512 * 1024;

// A copy ended by its own cancel (its transfer id), not by a failure.
bool IsCancel(const core::Error& e) { return core::Is(e, core::ErrCanceled()); }

std::string BaseName(const std::string& path) {
  std::string p = path;
  while (p.size() > 1 && (p.back() == '/' || p.back() == '\\')) p.pop_back();
  auto pos = p.find_last_of("/\\");
  return pos == std::string::npos ? p : p.substr(pos + 1);
}

std::string DirName(const std::string& path) {
  auto pos = path.find_last_of('/');
  if (pos == std::string::npos) return "";
  if (pos == 0) return "/";
  return path.substr(0, pos);
}

// A name beside the target for the bytes in flight: hidden, recognisable, unique.
std::string TempBeside(const std::string& target, bool remote) {
  std::string base(core::Utf8CutPrefix(BaseName(target), 200));
  std::string name = "." + base + ".velmora-" + core::NewUuid().substr(0, 8) + ".part";
  std::string dir = DirName(target);
  if (remote) return JoinRemote(dir, name);
  return dir.empty() ? name : (dir == "/" ? "/" + name : dir + "/" + name);
}

std::string Errno(const std::string& op, const std::string& path, int err) {
  return fmt::format("{} {}: {}", op, path, std::strerror(err));
}

// One file descriptor, closed when dropped.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// The progress events of one copy: one per kProgressStep bytes and a last one with done.
// The copy's own client and handle first, then its extra channels.
std::vector<SftpClient::Lane> LanesOf(SftpClient& own, const std::string& handle,
                                      const std::vector<Manager::ExtraLane>& extra) {
  std::vector<SftpClient::Lane> lanes{{&own, handle}};
  for (const auto& l : extra) lanes.push_back({l.client.get(), l.handle});
  return lanes;
}

class Progress {
 public:
  Progress(std::function<void(const TransferProgress&)> emit, TransferProgress p)
      : emit_(std::move(emit)), p_(std::move(p)) {}
  void Add(size_t n) {
    p_.transferred += static_cast<int64_t>(n);
    unsent_ += n;
    if (unsent_ >= kProgressStep) Send();
  }
  void Finish(const core::Status& st, bool cancelled) {
    if (st && unsent_ > 0) Send();
    p_.done = true;
    p_.cancelled = cancelled;
    if (!st && !cancelled) p_.error = st.error().Message();
    Fill();
    emit_(p_);
  }

 private:
  void Fill() {
    p_.percent = p_.total > 0
                     ? static_cast<double>(p_.transferred) * 100.0 / static_cast<double>(p_.total)
                     : 0.0;
  }
  void Send() {
    unsent_ = 0;
    Fill();
    emit_(p_);
  }
  std::function<void(const TransferProgress&)> emit_;
  TransferProgress p_;
  size_t unsent_ = 0;
};

}  // namespace

// ---- jobs and cancel ---------------------------------------------------------------------

std::pair<JobScope, std::function<void()>> Manager::BeginJob() {
  JobScope job;
  job.job_id = core::NewUuid();
  job.ctx = core::Context::WithCancel(lifetime_);
  RegisterCancel(job.job_id, [ctx = job.ctx] { ctx.Cancel(); });
  auto finish = [this, job] {
    UnregisterCancel(job.job_id);
    job.ctx.Cancel();
  };
  return {job, finish};
}

void Manager::RegisterCancel(const std::string& id, std::function<void()> cancel) {
  std::lock_guard lk(cancel_mu_);
  cancels_[id] = std::move(cancel);
}

void Manager::UnregisterCancel(const std::string& id) {
  std::lock_guard lk(cancel_mu_);
  cancels_.erase(id);
}

bool Manager::CancelTransfer(const std::string& id) {
  std::function<void()> fn;
  {
    std::lock_guard lk(cancel_mu_);
    auto it = cancels_.find(id);
    if (it == cancels_.end()) return false;
    fn = it->second;
  }
  fn();
  return true;
}

core::Result<std::function<void()>> Manager::Acquire(const core::Context& ctx,
                                                     const std::string& sid) {
  std::shared_ptr<Slots> s;
  {
    std::lock_guard lk(sem_mu_);
    auto& slot = sems_[sid];
    if (!slot) slot = std::make_shared<Slots>(kSessionSlots);
    s = slot;
  }
  if (auto st = s->Acquire(ctx); !st) return core::Fail(st.error());
  return std::function<void()>([s] { s->Release(); });
}

// ---- one file ----------------------------------------------------------------------------

core::Status Manager::PutRemote(const std::shared_ptr<SftpClient>& c, const std::string& sid,
                                const std::string& remote, uint32_t new_mode, uint64_t size,
                                const Source& source, const std::function<void(size_t)>& acked,
                                const core::Context& ctx, bool* in_place) {
  *in_place = false;
  std::string target = remote;
  std::string tmp = TempBeside(target, true);
  // What is there, asked beside the open of the temporary (no round trip of its own; the
  // server answers in order, so the stat's answer comes first).
  auto look = c->LStatLater(target);
  auto open = c->OpenLater(tmp, kOpenWrite | kOpenCreate | kOpenExclusive, new_mode & 0777);
  // Both answers are waited for even when cancelled (the request time-out bounds the wait):
  // a temporary the server made is then removed, never left behind.
  auto found = c->StatResult(look);
  if (found && found->IsLink()) {
    // A link is kept and the file it points at gets the bytes: the temporary goes beside
    // that file instead.
    if (auto h0 = c->OpenResult(open); h0) {
      c->CloseHandleNoWait(*h0);
      (void)c->RemoveLater(tmp);
    }
    auto real = c->RealPath(target, &ctx);
    if (!real) return core::FailWrap("解析符号链接失败", real.error());
    target = *real;
    found = c->StatCode(target, &ctx);
    tmp = TempBeside(target, true);
    open = c->OpenLater(tmp, kOpenWrite | kOpenCreate | kOpenExclusive, new_mode & 0777);
  }
  std::optional<Attrs> existing;
  if (found) existing = *found;
  // Made durable before it replaces a file (a crash must never leave an empty file where a
  // good one was); a new file has nothing to protect and skips the server's sync.
  const bool replacing = found || found.error().code != kFxNoSuchFile;
  auto h = c->OpenResult(open);
  if (h && ctx.Done()) {
    c->CloseHandleNoWait(*h);
    (void)c->Remove(tmp);
    return core::Fail(ctx.Err());
  }
  if (!h) {
    // A folder the user may not write into can still hold a file the user may write: that
    // file is written over, and the copy says so.
    if (!existing || !existing->IsRegular() || h.error().code != kFxPermissionDenied) {
      return core::FailWrap("创建远程文件失败", h.error().err);
    }
    auto direct = c->OpenFile(target, kOpenWrite | kOpenTruncate, std::nullopt, &ctx);
    if (!direct) return core::FailWrap("创建远程文件失败", direct.error());
    *in_place = true;
    auto st = c->WriteAll(*direct, source, acked, ctx);
    auto fin = st ? c->FinishInPlace(*direct, &ctx) : c->CloseHandle(*direct);
    if (!st) return st;
    if (!fin) return fin;
    return core::Ok();
  }
  // The temporary takes the mode (and owner and group, where the server lets us) of the file
  // it replaces before any byte goes into it.
  // The owner first: a change of owner may clear set-id bits the mode then puts back.
  std::optional<SftpClient::PendingStatus> chmod, chown;
  if (existing && existing->IsRegular() && existing->permissions) {
    if (existing->uid && existing->gid)
      chown = c->SetOwnerLater(*h, *existing->uid, *existing->gid);
    chmod = c->SetModeLater(*h, *existing->permissions);
  }
  auto mode_set = [&]() -> core::Status {
    if (chown) {
      (void)c->StatusResult(*chown,
                            &ctx);  // refused when not ours to give: the temporary keeps ours
      chown.reset();
    }
    if (chmod) {
      auto r = c->StatusResult(*chmod, &ctx);
      chmod.reset();
      if (!r) return core::Fail(r.error().err);
    }
    return core::Ok();
  };
  core::Status out;
  std::vector<ExtraLane> extra;
  if (size >= kLanesMinBytes) {
    // Other channels write too: the mode is in place before they open the temporary.
    out = mode_set();
    if (out) extra = OpenExtraLanes(sid, tmp, kOpenWrite, size);
  }
  if (out) out = SftpClient::WriteAllLanes(LanesOf(*c, *h, extra), source, acked, ctx);
  // Every write is confirmed (or the copy failed): the other handles go before the commit.
  CloseExtraLanes(sid, extra);
  // A cancel that came before the commit wins, even when every byte is already written.
  if (out && ctx.Done()) out = core::Fail(ctx.Err());
  if (auto st = mode_set(); !st && out) out = st;
  if (out) {
    // Complete: closed, then put in place in one step.
    out = c->CommitUpload(*h, tmp, target, replacing);
  } else {
    (void)c->CloseHandle(*h);
  }
  if (!out) {
    // The temporary goes, whatever ended the copy; the target was never touched. A client
    // that died with the copy is replaced for the clean-up.
    auto fresh = GetSftp(sid);
    if (fresh) (void)(*fresh)->Remove(tmp);
  }
  return out;
}

core::Status Manager::UploadFile(const JobScope& job, const std::string& sid,
                                 const std::string& local, const std::string& remote) {
  if (auto st = CheckRemotePath(remote); !st) return core::FailWrap("创建远程文件失败", st.error());
  auto c = GetSftp(sid);
  if (!c) return core::Fail(c.error());
  Fd in;
  // Non-blocking open: a FIFO must not hold the copy before its type is known.
  in.fd = ::open(local.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (in.fd < 0)
    return core::FailWrap("打开本地文件失败", core::Error(Errno("open", local, errno)));
  struct stat st {};
  if (::fstat(in.fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    return core::FailWrap("打开本地文件失败", core::Error(fmt::format("{} 不是普通文件", local)));
  }
  ::fcntl(in.fd, F_SETFL, ::fcntl(in.fd, F_GETFL) & ~O_NONBLOCK);

  TransferProgress p;
  p.transfer_id = core::NewUuid();
  p.session_id = sid;
  p.file_name = BaseName(local);
  p.total = st.st_size;
  p.direction = "upload";
  p.local_path = local;
  p.remote_path = remote;
  p.job_id = job.job_id;
  core::Context ctx = core::Context::WithCancel(job.ctx);
  RegisterCancel(p.transfer_id, [ctx] { ctx.Cancel(); });
  bool in_place = false;
  Progress prog(
      [this, sid, &in_place](const TransferProgress& e) {
        TransferProgress ev = e;
        ev.in_place = in_place;
        Emit(bridge::events::kFileProgress + sid, ev);
      },
      p);
  core::Status out = PutRemote(
      *c, sid, remote, st.st_mode, static_cast<uint64_t>(st.st_size),
      [&](char* buf, size_t n) -> core::Result<size_t> {
        for (;;) {
          ssize_t k = ::read(in.fd, buf, n);
          if (k >= 0) return static_cast<size_t>(k);
          if (errno != EINTR) return core::Fail(Errno("read", local, errno));
        }
      },
      [&](size_t n) { prog.Add(n); }, ctx, &in_place);
  bool cancelled = !out && ctx.Done();
  if (cancelled) out = core::Fail(ctx.Err());
  prog.Finish(out, cancelled);
  UnregisterCancel(p.transfer_id);
  ctx.Cancel();
  return out;
}

core::Status Manager::DownloadFile(const JobScope& job, const std::shared_ptr<SftpClient>& c,
                                   const std::string& sid, const std::string& remote,
                                   const std::string& local, std::optional<uint64_t> size_hint,
                                   const std::string* fetched) {
  std::optional<std::string> h;  // the remote handle, unless the bytes were fetched ahead
  if (!fetched) {
    auto opened = c->OpenFile(remote, kOpenRead);
    if (!opened) return core::FailWrap("打开远程文件失败", opened.error());
    h = std::move(*opened);
  }
  uint64_t size = 0;
  if (size_hint) {
    size = *size_hint;
  } else if (fetched) {
    size = fetched->size();
  } else if (auto a = c->FStat(*h); a) {
    size = a->size.value_or(0);
  }
  TransferProgress p;
  p.transfer_id = core::NewUuid();
  p.session_id = sid;
  p.file_name = BaseName(remote);
  p.total = static_cast<int64_t>(size);
  p.direction = "download";
  p.local_path = local;
  p.remote_path = remote;
  p.job_id = job.job_id;

  // A link is kept and the file it points at gets the bytes; an existing file keeps its mode
  // (and group); a folder that takes no temporary gets the file written over in place.
  std::string target = local;
  struct stat existing {};
  bool replacing = ::lstat(target.c_str(), &existing) == 0;
  if (replacing && S_ISLNK(existing.st_mode)) {
    if (char* real = ::realpath(local.c_str(), nullptr)) {
      target = real;
      std::free(real);
      replacing = ::stat(target.c_str(), &existing) == 0;
    }
  }
  const bool keep_mode = replacing && S_ISREG(existing.st_mode);
  std::string tmp = TempBeside(target, false);
  bool in_place = false;
  Fd out_fd;
  out_fd.fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, keep_mode ? 0600 : 0666);
  if (out_fd.fd < 0 && keep_mode && (errno == EACCES || errno == EPERM || errno == EROFS)) {
    int err = errno;
    out_fd.fd = ::open(target.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    if (out_fd.fd >= 0) {
      in_place = true;
    } else {
      errno = err;
    }
  }
  if (out_fd.fd < 0) {
    int err = errno;
    if (h) c->CloseHandleNoWait(*h);
    return core::FailWrap("创建本地文件失败", core::Error(Errno("open", tmp, err)));
  }
  if (keep_mode && !in_place) {
    // Before any byte goes in; the group only where this user may give it.
    (void)::fchown(out_fd.fd, geteuid() == 0 ? existing.st_uid : static_cast<uid_t>(-1),
                   existing.st_gid);
    if (::fchmod(out_fd.fd, existing.st_mode & 07777) != 0) {
      int err = errno;
      ::unlink(tmp.c_str());
      if (h) c->CloseHandleNoWait(*h);
      return core::FailWrap("创建本地文件失败", core::Error(Errno("chmod", tmp, err)));
    }
  }
  p.in_place = in_place;
  core::Context ctx = core::Context::WithCancel(job.ctx);
  RegisterCancel(p.transfer_id, [ctx] { ctx.Cancel(); });
  Progress prog(
      [this, sid](const TransferProgress& e) { Emit(bridge::events::kFileProgress + sid, e); }, p);

  auto sink = [&](uint64_t off, std::string_view data) -> core::Status {
    size_t done = 0;
    while (done < data.size()) {
      ssize_t k = ::pwrite(out_fd.fd, data.data() + done, data.size() - done,
                           static_cast<off_t>(off + done));
      if (k < 0) {
        if (errno == EINTR) continue;
        return core::FailWrap("写入本地文件失败", core::Error(Errno("write", tmp, errno)));
      }
      done += static_cast<size_t>(k);
    }
    prog.Add(data.size());
    return core::Ok();
  };
  core::Status out;
  if (fetched) {
    // In the pieces a read would have brought, so the events come at the same points.
    for (size_t off = 0; out && off < fetched->size(); off += SftpClient::kChunk) {
      if (ctx.Done()) break;
      out = sink(off, std::string_view(*fetched).substr(off, SftpClient::kChunk));
    }
  } else {
    auto extra = OpenExtraLanes(sid, remote, kOpenRead, size);
    out = SftpClient::ReadAllLanes(LanesOf(*c, *h, extra), size, sink, ctx);
    CloseExtraLanes(sid, extra);
  }
  if (out && ctx.Done()) out = core::Fail(ctx.Err());
  bool cancelled = !out && ctx.Done();
  if (h) c->CloseHandleNoWait(*h);
  // Made durable before it replaces a file the user already has (a crash must never leave an
  // empty file in its place); a new file has nothing to protect and skips the wait.
  if (out && (replacing || in_place) && ::fsync(out_fd.fd) != 0) {
    out = core::FailWrap("写入本地文件失败", core::Error(Errno("fsync", tmp, errno)));
  }
  int fd = out_fd.fd;
  out_fd.fd = -1;
  if (::close(fd) != 0 && out) {
    out = core::FailWrap("写入本地文件失败", core::Error(Errno("close", tmp, errno)));
  }
  if (out && !in_place && ::rename(tmp.c_str(), target.c_str()) != 0) {
    out = core::FailWrap("写入本地文件失败", core::Error(Errno("rename", target, errno)));
  }
  if (!out && !in_place) ::unlink(tmp.c_str());  // an existing target stays as it was
  if (cancelled) out = core::Fail(ctx.Err());
  prog.Finish(out, cancelled);
  UnregisterCancel(p.transfer_id);
  ctx.Cancel();
  return out;
}

std::vector<Manager::ExtraLane> Manager::OpenExtraLanes(const std::string& sid,
                                                        const std::string& remote, uint32_t flags,
                                                        uint64_t size) {
  if (size < kLanesMinBytes) return {};
  int want = 0;
  {
    std::lock_guard lk(lanes_mu_);
    int& used = extra_lanes_[sid];
    want = std::min(kLanesPerCopy - 1, kMaxExtraLanes - used);
    if (want <= 0) return {};
    used += want;
  }
  // Opened side by side: each takes a few round trips.
  std::vector<std::future<std::optional<ExtraLane>>> opening;
  for (int i = 0; i < want; ++i) {
    opening.push_back(
        std::async(std::launch::async, [this, sid, remote, flags]() -> std::optional<ExtraLane> {
          auto c = OpenClient(sid);
          if (!c) return std::nullopt;
          auto h = (*c)->OpenFile(remote, flags);
          if (!h) {
            (*c)->Close();
            return std::nullopt;
          }
          return ExtraLane{*c, *h};
        }));
  }
  std::vector<ExtraLane> out;
  for (auto& f : opening) {
    if (auto l = f.get()) out.push_back(std::move(*l));
  }
  ReleaseLanes(sid, want - static_cast<int>(out.size()));
  return out;
}

void Manager::CloseExtraLanes(const std::string& sid, std::vector<ExtraLane>& lanes) {
  // Ending the channel ends its sftp process on the server, and the handle with it.
  for (auto& l : lanes) l.client->Close();
  ReleaseLanes(sid, static_cast<int>(lanes.size()));
  lanes.clear();
}

void Manager::ReleaseLanes(const std::string& sid, int n) {
  if (n <= 0) return;
  std::lock_guard lk(lanes_mu_);
  auto it = extra_lanes_.find(sid);
  if (it == extra_lanes_.end()) return;
  it->second -= n;
  if (it->second <= 0) extra_lanes_.erase(it);
}

core::Status Manager::Upload(const std::string& sid, const std::string& local,
                             const std::string& remote) {
  JobScope job;
  auto release = Acquire(job.ctx, sid);
  if (!release) return core::Fail(release.error());
  auto st = UploadFile(job, sid, local, remote);
  (*release)();
  return st;
}

core::Status Manager::Download(const std::string& sid, const std::string& remote,
                               const std::string& local) {
  if (auto st = CheckRemotePath(remote); !st) return core::FailWrap("打开远程文件失败", st.error());
  if (auto st = CheckLocalPath(local); !st) return core::FailWrap("创建本地文件失败", st.error());
  auto c = GetSftp(sid);
  if (!c) return core::Fail(c.error());
  auto a = (*c)->Stat(remote);
  if (!a) return core::FailWrap("打开远程文件失败", a.error());
  if (!a->IsRegular()) {
    return core::FailWrap("打开远程文件失败", core::Error(fmt::format("{} 不是普通文件", remote)));
  }
  return DownloadFile(LoneJob(), *c, sid, remote, local, a->size);
}

// ---- folders -----------------------------------------------------------------------------

// The recorded failures of one folder walk.
struct Manager::Walk {
  std::mutex mu;  // guards errors
  std::vector<std::string> errors;
  void Record(const std::string& line) {
    std::lock_guard lk(mu);
    errors.push_back(line);
  }
};

// ---- small files of a folder, several in flight -----------------------------------------

// The small files of a folder upload go out several at a time over the session's client:
// each file's stat and open, then (once the open is answered) its writes, sync, close and
// rename are sent without waiting, so the round trips of up to kPipeFiles files overlap
// instead of adding up. Files end, with their events, in the order they were added (the
// listing's). A file that needs more than that (a link to write through, a folder that takes
// no temporary) is left to the ordinary copy when its turn comes. Runs on the walk's thread
// only.
class UploadPipe {
 public:
  static constexpr size_t kMaxFile = 1024 * 1024;  // larger files take the ordinary copy
  static constexpr size_t kPipeFiles = 16;
  static constexpr size_t kPipeBytes = 8 * 1024 * 1024;

  UploadPipe(Manager& m, const JobScope& job, std::string sid, Manager::Walk& walk)
      : m_(m), job_(job), sid_(std::move(sid)), walk_(walk) {}
  ~UploadPipe() { Drain(); }

  // Adds one file; false when the job ended (nothing more should be added).
  bool Add(const std::string& local, const std::string& remote);
  // Ends every file in flight, in order, and gives the session's slot back.
  void Drain() {
    while (!items_.empty()) Step(true);
    if (release_) {
      release_();
      release_ = nullptr;
    }
  }

 private:
  enum class Stage { kOpening, kWriting, kOrdinary, kFailed };
  struct Item {
    std::string local, remote, tmp, data;
    uint32_t mode = 0644;
    TransferProgress p;
    core::Context ctx = core::Context::Background();
    Stage stage = Stage::kOpening;
    std::shared_ptr<SftpClient> c;  // the client its requests went out on
    SftpClient::PendingStat look;
    SftpClient::PendingOpen open;
    std::string handle;
    std::vector<SftpClient::PendingStatus> steps;  // owner, mode, writes
    SftpClient::PendingCommit commit;
    core::Status st;
  };

  // Sends what can go without waiting; with block, waits for the oldest step when nothing
  // could.
  void Step(bool block);
  static bool OpenAnswered(const Item& it) {
    return it.c->Answered(it.look.reply) && it.c->Answered(it.open.reply);
  }
  static bool CommitAnswered(const Item& it) {
    if (it.commit.fallback) return false;  // the plain commit waits anyway
    return it.commit.steps.empty() || it.c->Answered(it.commit.steps.back().reply);
  }
  void Advance(Item& it);
  void Finish(Item& it);

  Manager& m_;
  JobScope job_;
  std::string sid_;
  Manager::Walk& walk_;
  std::shared_ptr<SftpClient> c_;
  std::function<void()> release_;  // the session's copy slot, held while files are in flight
  std::deque<std::unique_ptr<Item>> items_;
  size_t bytes_ = 0;
};

bool UploadPipe::Add(const std::string& local, const std::string& remote) {
  if (job_.ctx.Done()) return false;
  auto it = std::make_unique<Item>();
  it->local = local;
  it->remote = remote;
  Fd in;
  in.fd = ::open(local.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  struct stat st {};
  bool readable = in.fd >= 0 && ::fstat(in.fd, &st) == 0 && S_ISREG(st.st_mode) &&
                  static_cast<uint64_t>(st.st_size) <= kMaxFile;
  if (readable) {
    ::fcntl(in.fd, F_SETFL, ::fcntl(in.fd, F_GETFL) & ~O_NONBLOCK);
    it->data.resize(static_cast<size_t>(st.st_size) + 1);
    size_t got = 0;
    while (got < it->data.size()) {
      ssize_t k = ::read(in.fd, it->data.data() + got, it->data.size() - got);
      if (k < 0 && errno == EINTR) continue;
      if (k <= 0) {
        readable = k == 0;
        break;
      }
      got += static_cast<size_t>(k);
    }
    // A file that grew while read, or failed to read, takes the ordinary copy (which reports).
    if (got > static_cast<size_t>(st.st_size)) readable = false;
    it->data.resize(std::min(got, it->data.size()));
    it->mode = st.st_mode & 0777;
  }
  if (!release_) {
    auto rel = m_.Acquire(job_.ctx, sid_);
    if (!rel) return false;
    release_ = *rel;
  }
  if (!c_ || c_->Closed()) {
    auto c = m_.GetSftp(sid_);
    if (!c) {
      readable = false;  // the ordinary copy reports why
    } else {
      c_ = *c;
    }
  }
  if (readable && CheckRemotePath(remote)) {
    it->p.transfer_id = core::NewUuid();
    it->p.session_id = sid_;
    it->p.file_name = BaseName(local);
    it->p.total = static_cast<int64_t>(it->data.size());
    it->p.direction = "upload";
    it->p.local_path = local;
    it->p.remote_path = remote;
    it->p.job_id = job_.job_id;
    it->ctx = core::Context::WithCancel(job_.ctx);
    m_.RegisterCancel(it->p.transfer_id, [ctx = it->ctx] { ctx.Cancel(); });
    it->tmp = TempBeside(remote, true);
    it->c = c_;
    it->look = c_->LStatLater(remote);
    it->open = c_->OpenLater(it->tmp, kOpenWrite | kOpenCreate | kOpenExclusive, it->mode);
    bytes_ += it->data.size();
  } else {
    it->stage = Stage::kOrdinary;
    it->data.clear();
  }
  items_.push_back(std::move(it));
  while (!items_.empty() && (items_.size() > kPipeFiles || bytes_ > kPipeBytes)) Step(true);
  Step(false);
  return !job_.ctx.Done();
}

void UploadPipe::Advance(Item& it) {
  auto& c = it.c;
  // Waited for even when cancelled (the request time-out bounds it): an opened temporary is
  // closed and removed, never left behind.
  auto found = c->StatResult(it.look);
  auto h = c->OpenResult(it.open);
  if (h && it.ctx.Done()) {
    c->CloseHandleNoWait(*h);
    (void)c->RemoveLater(it.tmp);
    it.st = core::Fail(it.ctx.Err());
    it.stage = Stage::kFailed;
    return;
  }
  const bool link = found && found->IsLink();
  const bool locked = !h && found && found->IsRegular() && h.error().code == kFxPermissionDenied;
  if (link || locked) {
    // Written through the link, or in place: the ordinary copy knows how.
    if (h) {
      c->CloseHandleNoWait(*h);
      (void)c->RemoveLater(it.tmp);
    }
    it.stage = Stage::kOrdinary;
    return;
  }
  if (!h) {
    it.st = core::FailWrap("创建远程文件失败", h.error().err);
    it.stage = Stage::kFailed;
    return;
  }
  it.handle = *h;
  const bool replacing = found || found.error().code != kFxNoSuchFile;
  if (found && found->IsRegular() && found->permissions) {
    if (found->uid && found->gid)
      it.steps.push_back(c->SetOwnerLater(it.handle, *found->uid, *found->gid));
    it.steps.push_back(c->SetModeLater(it.handle, *found->permissions));
  }
  for (size_t off = 0; off < it.data.size(); off += SftpClient::kChunk) {
    it.steps.push_back(
        c->WriteLater(it.handle, off, std::string_view(it.data).substr(off, SftpClient::kChunk)));
  }
  it.commit = c->CommitLater(it.handle, it.tmp, it.remote, replacing);
  it.stage = Stage::kWriting;
}

void UploadPipe::Finish(Item& it) {
  if (it.stage == Stage::kOrdinary) {
    // Its turn in the order: the ordinary copy, with its own events.
    auto r = m_.UploadFile(job_, sid_, it.local, it.remote);
    if (!r && !job_.ctx.Done() && !IsCancel(r.error()))
      walk_.Record(fmt::format("{}: {}", it.local, r.error().Message()));
    return;
  }
  auto& c = it.c;
  core::Status out = it.st;
  if (it.stage == Stage::kWriting) {
    // The owner's change may be refused (not ours to give): the temporary keeps ours.
    for (size_t i = 0; i < it.steps.size(); ++i) {
      auto r = c->StatusResult(it.steps[i], &it.ctx);
      const bool owner = it.steps[i].what.rfind("chown", 0) == 0;
      if (!r && out && !owner) out = core::Fail(r.error().err);
    }
    if (auto r = c->CommitResult(it.commit, &it.ctx); !r && out) out = r;
    if (!out) {
      auto fresh = m_.GetSftp(sid_);
      if (fresh) (void)(*fresh)->Remove(it.tmp);
    }
  } else if (it.stage == Stage::kFailed && c_ && !it.handle.empty()) {
    (void)c->RemoveLater(it.tmp);
  }
  const bool cancelled = !out && it.ctx.Done();
  if (cancelled) out = core::Fail(it.ctx.Err());
  Progress prog(
      [this](const TransferProgress& e) { m_.Emit(bridge::events::kFileProgress + sid_, e); },
      it.p);
  // The events of an ordinary copy of the same file, at the same points.
  if (out) {
    for (size_t off = 0; off < it.data.size(); off += SftpClient::kChunk) {
      prog.Add(std::min<size_t>(SftpClient::kChunk, it.data.size() - off));
    }
  }
  prog.Finish(out, cancelled);
  m_.UnregisterCancel(it.p.transfer_id);
  it.ctx.Cancel();
  if (!out && !job_.ctx.Done() && !cancelled)
    walk_.Record(fmt::format("{}: {}", it.local, out.error().Message()));
}

void UploadPipe::Step(bool block) {
  // Every file whose open is answered gets its writes and commit sent.
  for (auto& it : items_) {
    if (it->stage == Stage::kOpening && OpenAnswered(*it)) Advance(*it);
  }
  bool progressed = false;
  // Files end in order, each once its last answer is here.
  while (!items_.empty()) {
    Item& front = *items_.front();
    if (front.stage == Stage::kOpening) {
      if (!block || progressed) break;
      Advance(front);  // waits for its open (the oldest request on the channel)
      continue;
    }
    if (front.stage == Stage::kWriting && !CommitAnswered(front) && (!block || progressed)) break;
    bytes_ -= std::min(bytes_, front.data.size());
    auto done = std::move(items_.front());
    items_.pop_front();
    Finish(*done);
    progressed = true;
  }
}

core::Status Manager::UploadItem(const JobScope& job, const std::string& sid,
                                 const std::string& local, const std::string& remote_dir) {
  if (auto st = CheckLocalPath(local); !st) return core::FailWrap("本地路径无效", st.error());
  struct stat st {};
  if (::stat(local.c_str(), &st) != 0) {
    return core::FailWrap("本地路径无效", core::Error(Errno("stat", local, errno)));
  }
  std::string target = JoinRemote(remote_dir, BaseName(local));
  if (!S_ISDIR(st.st_mode)) {
    auto release = Acquire(job.ctx, sid);
    if (!release) return core::Fail(release.error());
    auto r = UploadFile(job, sid, local, target);
    (*release)();
    return r;
  }
  if (auto mk = MakeDirRemote(sid, target); !mk)
    return core::FailWrap("创建远程目录失败", mk.error());

  Walk walk;
  // The large files running side by side (finished threads are joined as the next starts, so
  // a walk of thousands of files never keeps thousands of them). They end with the job.
  core::TaskGroup workers(job.ctx);
  UploadPipe pipe(*this, job, sid, walk);
  bool stopped = false;
  // Depth first, each folder's entries sorted by name; links are copied as what they point
  // to, never walked into.
  std::function<void(const std::string&, const std::string&, int)> visit =
      [&](const std::string& dir, const std::string& rdir, int depth) {
        if (depth > kMaxWalkDepth) {
          walk.Record(fmt::format("{}: 目录层级过深", dir));
          return;
        }
        DIR* d = ::opendir(dir.c_str());
        if (!d) {
          walk.Record(fmt::format("{}: {}", dir, Errno("open", dir, errno)));
          return;
        }
        std::vector<std::string> names;
        while (dirent* e = ::readdir(d)) {
          std::string n = e->d_name;
          if (n != "." && n != "..") names.push_back(std::move(n));
        }
        ::closedir(d);
        std::sort(names.begin(), names.end());
        for (const auto& n : names) {
          if (stopped || job.ctx.Done()) {
            stopped = true;
            return;
          }
          std::string lp = dir + "/" + n;
          std::string rp = JoinRemote(rdir, n);
          struct stat es {};
          if (::lstat(lp.c_str(), &es) != 0) {
            walk.Record(fmt::format("{}: {}", lp, Errno("lstat", lp, errno)));
            continue;
          }
          if (S_ISDIR(es.st_mode)) {
            if (auto mk = MakeDirRemote(sid, rp); !mk) {
              walk.Record(fmt::format("{}: {}", lp, mk.error().Message()));
              continue;
            }
            visit(lp, rp, depth + 1);
            continue;
          }
          if (S_ISREG(es.st_mode) && static_cast<uint64_t>(es.st_size) <= UploadPipe::kMaxFile) {
            // Small files go out together, after the large ones before them ended.
            workers.Wait();
            if (!pipe.Add(lp, rp)) {
              stopped = true;
              return;
            }
            continue;
          }
          // Large files (and links, copied as what they point to) run side by side in the
          // session's copy slots, after the small files before them ended; so a file's
          // events never come before those of a small file listed ahead of it.
          pipe.Drain();
          auto release = Acquire(job.ctx, sid);
          if (!release) {
            stopped = true;
            return;
          }
          workers.Spawn([this, &walk, job, sid, lp, rp, rel = *release](const core::Context&) {
            auto r = UploadFile(job, sid, lp, rp);
            if (!r && !job.ctx.Done() && !IsCancel(r.error()))
              walk.Record(fmt::format("{}: {}", lp, r.error().Message()));
            rel();
          });
        }
      };
  visit(local, target, 0);
  pipe.Drain();
  workers.Wait();
  if (job.ctx.Done()) return core::Fail(job.ctx.Err());
  if (walk.errors.empty()) return core::Ok();
  std::string text;
  for (const auto& e : walk.errors) {
    if (!text.empty()) text += "\n";
    text += e;
  }
  return core::Fail(text);
}

core::Status Manager::UploadPath(const std::string& sid, const std::string& local,
                                 const std::string& remote_dir) {
  return UploadItem(LoneJob(), sid, local, remote_dir);
}

core::Status Manager::UploadPathsBatch(const std::string& sid,
                                       const std::vector<std::string>& paths,
                                       const std::string& remote_dir) {
  auto [job, finish] = BeginJob();
  UploadBatchEvent ev;
  ev.session_id = sid;
  ev.batch_id = job.job_id;
  ev.phase = "start";
  ev.total = static_cast<int64_t>(paths.size());
  ev.direction = "upload";
  Emit(bridge::events::kFileUpload + sid, ev);

  std::mutex mu;  // guards ev's counts and errors, and kept
  std::vector<std::string> kept;
  Slots gate(kBatchGate);
  core::TaskGroup workers(job.ctx);
  for (const auto& p : paths) {
    if (!gate.Acquire(job.ctx)) break;  // cancelled: no further item starts
    workers.Spawn([&, p](const core::Context&) {
      auto st = UploadItem(job, sid, p, remote_dir);
      {
        std::lock_guard lk(mu);
        if (st) {
          ++ev.success;
        } else if (!job.ctx.Done() && !IsCancel(st.error())) {
          ++ev.failed;
          kept.push_back(st.error().Message());
          ev.errors.push_back(BaseName(p) + ": " + st.error().Message());
        }
      }
      gate.Release();
    });
  }
  workers.Wait();
  ev.phase = "done";
  ev.cancelled = job.ctx.Done();
  Emit(bridge::events::kFileUpload + sid, ev);
  core::Status out;
  if (!kept.empty()) {
    std::string text;
    for (const auto& e : kept) {
      if (!text.empty()) text += "\n";
      text += e;
    }
    out = core::Fail(text);
  }
  finish();
  return out;
}

core::Status Manager::DownloadDir(const JobScope& job, const std::shared_ptr<SftpClient>& c,
                                  const std::string& sid, const std::string& remote,
                                  const std::string& local, int64_t& count) {
  return DownloadDirAt(job, c, sid, remote, local, count, 0);
}

core::Status Manager::DownloadDirAt(const JobScope& job, const std::shared_ptr<SftpClient>& c,
                                    const std::string& sid, const std::string& remote,
                                    const std::string& local, int64_t& count, int depth) {
  if (depth > kMaxWalkDepth) return core::Fail(fmt::format("{}: 目录层级过深", remote));
  auto entries = c->ReadDir(remote);
  if (!entries) return core::FailWrap("读取远程目录失败", entries.error());
  // Small files further down the listing are read ahead, each on a thread of its own, while
  // the current one is written: their round trips overlap instead of adding up. Files are
  // still written, with their events, one after the other in listing order; a read ahead
  // that fails leaves its file to the ordinary copy, which reports the failure.
  std::map<size_t, std::future<std::optional<std::string>>> ahead;
  size_t next_ahead = 0;
  auto read_ahead = [&](size_t from) {
    next_ahead = std::max(next_ahead, from);
    while (ahead.size() < kAheadFiles && next_ahead < entries->size()) {
      size_t i = next_ahead++;
      const DirEntry& e = (*entries)[i];
      if (!e.attrs.IsRegular() || !e.attrs.size || *e.attrs.size > kAheadMax ||
          !SafeEntryName(e.name)) {
        continue;
      }
      ahead.emplace(i, std::async(std::launch::async,
                                  [c, rp = JoinRemote(remote, e.name), size = *e.attrs.size,
                                   ctx = job.ctx]() -> std::optional<std::string> {
                                    if (ctx.Done()) return std::nullopt;
                                    auto h = c->OpenFile(rp, kOpenRead, std::nullopt, &ctx);
                                    if (!h) return std::nullopt;
                                    auto data = c->ReadUpTo(*h, size, kAheadMax, &ctx);
                                    c->CloseHandleNoWait(*h);
                                    if (!data || data->size() > kAheadMax) return std::nullopt;
                                    return std::move(*data);
                                  }));
    }
  };
  for (size_t i = 0; i < entries->size(); ++i) {
    const DirEntry& e = (*entries)[i];
    if (job.ctx.Done()) return core::Fail(job.ctx.Err());
    read_ahead(i);
    // A name with a slash or "..": the server's listing must not steer a write out of the
    // folder the user chose.
    if (!SafeEntryName(e.name)) {
      return core::Fail(fmt::format("读取远程目录失败: 无效的名称 {}", core::DumpJson(e.name)));
    }
    std::string rp = JoinRemote(remote, e.name);
    std::string lp = local + "/" + e.name;
    Attrs a = e.attrs;
    if (a.IsLink()) {
      auto t = c->Stat(rp);
      if (!t) continue;  // a dangling link has nothing to copy
      a = *t;
    }
    if (a.IsDir()) {
      if (auto mk = MakeLocalDirs(lp); !mk) return core::FailWrap("创建本地目录失败", mk.error());
      if (auto st = DownloadDirAt(job, c, sid, rp, lp, count, depth + 1); !st) return st;
    } else if (a.IsRegular()) {
      std::optional<std::string> fetched;
      if (auto it = ahead.find(i); it != ahead.end()) {
        fetched = it->second.get();
        ahead.erase(it);
      }
      if (auto st = DownloadFile(job, c, sid, rp, lp, a.size, fetched ? &*fetched : nullptr); !st)
        return st;
      ++count;
    }
    // FIFOs, sockets and devices hold no file to copy (and would block the server's reader).
  }
  return core::Ok();
}

core::Status Manager::DownloadPath(const std::string& sid, const std::string& remote,
                                   const std::string& local) {
  if (auto st = CheckRemotePath(remote); !st) return core::FailWrap("读取远程路径失败", st.error());
  if (auto st = CheckLocalPath(local); !st) return core::FailWrap("创建本地文件失败", st.error());
  auto c = GetSftp(sid);
  if (!c) return core::Fail(c.error());
  auto a = (*c)->Stat(remote);
  if (!a) return core::FailWrap("读取远程路径失败", a.error());
  if (!a->IsDir()) {
    if (!a->IsRegular()) {
      return core::FailWrap("读取远程路径失败",
                            core::Error(fmt::format("{} 不是普通文件", remote)));
    }
    return DownloadFile(LoneJob(), *c, sid, remote, local, a->size);
  }
  if (auto mk = MakeLocalDirs(local); !mk) return core::FailWrap("创建本地目录失败", mk.error());
  auto [job, finish] = BeginJob();
  UploadBatchEvent ev;
  ev.session_id = sid;
  ev.batch_id = job.job_id;
  ev.phase = "start";
  ev.direction = "download";
  Emit(bridge::events::kFileUpload + sid, ev);
  int64_t count = 0;
  auto st = DownloadDir(job, *c, sid, remote, local, count);
  ev.phase = "done";
  ev.success = count;
  core::Status out;
  if (job.ctx.Done()) {
    ev.cancelled = true;
  } else if (!st) {
    ev.failed = 1;
    ev.errors.push_back(BaseName(remote) + ": " + st.error().Message());
    out = st;
  }
  Emit(bridge::events::kFileUpload + sid, ev);
  finish();
  return out;
}

}  // namespace files
