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
#include <future>
#include <list>
#include <map>
#include <thread>

#include "bridge/events.h"
#include "core/json_bounded.h"
#include "core/logger.h"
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
bool IsCancel(const core::Error& e) { return e.Message() == "context canceled"; }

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

// Threads that end by themselves, joined as they finish (so a walk of thousands of files
// never keeps thousands of finished threads) and all at the end.
class Workers {
 public:
  ~Workers() { JoinAll(); }
  void Start(std::function<void()> fn) {
    Reap();
    auto done = std::make_shared<std::atomic<bool>>(false);
    list_.push_back({std::thread([fn = std::move(fn), done] {
                       fn();
                       done->store(true);
                     }),
                     done});
  }
  void JoinAll() {
    for (auto& w : list_) {
      if (w.t.joinable()) w.t.join();
    }
    list_.clear();
  }

 private:
  void Reap() {
    for (auto it = list_.begin(); it != list_.end();) {
      if (it->done->load()) {
        it->t.join();
        it = list_.erase(it);
      } else {
        ++it;
      }
    }
  }
  struct W {
    std::thread t;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::list<W> list_;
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
  job.ctx = core::Context::WithCancel(core::Context::Background());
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
  Progress prog(
      [this, sid](const TransferProgress& e) { Emit(bridge::events::kFileProgress + sid, e); }, p);

  std::string tmp = TempBeside(remote, true);
  // Whether a file is being replaced, asked beside the open (no round trip of its own).
  auto existing = (*c)->StatLater(remote);
  auto h = (*c)->OpenFile(tmp, kOpenWrite | kOpenCreate | kOpenExclusive, st.st_mode & 0777);
  core::Status out;
  bool cancelled = false;
  if (!h) {
    out = core::FailWrap("创建远程文件失败", h.error());
  } else {
    // The temporary exists now: extra channels open it for writing only.
    auto extra = OpenExtraLanes(sid, tmp, kOpenWrite, static_cast<uint64_t>(st.st_size));
    out = SftpClient::WriteAllLanes(
        LanesOf(**c, *h, extra),
        [&](char* buf, size_t n) -> core::Result<size_t> {
          for (;;) {
            ssize_t k = ::read(in.fd, buf, n);
            if (k >= 0) return static_cast<size_t>(k);
            if (errno != EINTR) return core::Fail(Errno("read", local, errno));
          }
        },
        [&](size_t n) { prog.Add(n); }, ctx);
    // Every write is confirmed (or the copy failed): the other handles go before the commit.
    CloseExtraLanes(sid, extra);
    // A cancel that came before the commit wins, even when every byte is already written.
    if (out && ctx.Done()) out = core::Fail(ctx.Err());
    cancelled = !out && ctx.Done();
    if (out) {
      // Complete: closed, then put in place in one step. Made durable first when it replaces
      // a file (a crash must never leave an empty file where a good one was); a new file has
      // nothing to protect and skips the server's sync, as a local copy does.
      auto found = (*c)->StatResult(existing, &ctx);
      const bool replacing = found || found.error().code != kFxNoSuchFile;
      out = (*c)->CommitUpload(*h, tmp, remote, replacing);
    } else {
      (void)(*c)->CloseHandle(*h);
    }
    if (!out) {
      // The temporary goes, whatever ended the copy; the target was never touched. A client
      // that died with the copy is replaced for the clean-up.
      auto fresh = GetSftp(sid);
      if (fresh) (void)(*fresh)->Remove(tmp);
    }
  }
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

  std::string tmp = TempBeside(local, false);
  Fd out_fd;
  out_fd.fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (out_fd.fd < 0) {
    int err = errno;
    if (h) c->CloseHandleNoWait(*h);
    return core::FailWrap("创建本地文件失败", core::Error(Errno("open", tmp, err)));
  }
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
  struct stat existing {};
  const bool replacing = ::lstat(local.c_str(), &existing) == 0;
  if (out && replacing && ::fsync(out_fd.fd) != 0) {
    out = core::FailWrap("写入本地文件失败", core::Error(Errno("fsync", tmp, errno)));
  }
  int fd = out_fd.fd;
  out_fd.fd = -1;
  if (::close(fd) != 0 && out) {
    out = core::FailWrap("写入本地文件失败", core::Error(Errno("close", tmp, errno)));
  }
  if (out && ::rename(tmp.c_str(), local.c_str()) != 0) {
    out = core::FailWrap("写入本地文件失败", core::Error(Errno("rename", local, errno)));
  }
  if (!out) ::unlink(tmp.c_str());  // an existing target stays as it was
  if (cancelled) out = core::Fail(ctx.Err());
  prog.Finish(out, cancelled);
  UnregisterCancel(p.transfer_id);
  ctx.Cancel();
  return out;
}

std::vector<Manager::ExtraLane> Manager::OpenExtraLanes(const std::string& sid,
                                                        const std::string& remote,
                                                        uint32_t flags, uint64_t size) {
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
    opening.push_back(std::async(std::launch::async, [this, sid, remote, flags]() -> std::optional<ExtraLane> {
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
  return DownloadFile(JobScope{}, *c, sid, remote, local, a->size);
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
  Workers workers;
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
          auto release = Acquire(job.ctx, sid);
          if (!release) {
            stopped = true;
            return;
          }
          workers.Start([this, &walk, job, sid, lp, rp, rel = *release] {
            auto r = UploadFile(job, sid, lp, rp);
            if (!r && !job.ctx.Done() && !IsCancel(r.error()))
              walk.Record(fmt::format("{}: {}", lp, r.error().Message()));
            rel();
          });
        }
      };
  visit(local, target, 0);
  workers.JoinAll();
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
  return UploadItem(JobScope{}, sid, local, remote_dir);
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
  Workers workers;
  for (const auto& p : paths) {
    if (!gate.Acquire(job.ctx)) break;  // cancelled: no further item starts
    workers.Start([&, p] {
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
  workers.JoinAll();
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
    return DownloadFile(JobScope{}, *c, sid, remote, local, a->size);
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
