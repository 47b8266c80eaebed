#include "recording/recorder.h"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <set>

#include "bridge/events.h"
#include "core/json_bounded.h"
#include "platform/sys_files.h"
#include "recording/cast_writer.h"
#include "terminal/terminal.h"

namespace recording {
namespace fs = std::filesystem;

namespace {

constexpr auto kFlushEvery = std::chrono::milliseconds(250);
constexpr size_t kFlushSoonBytes = 1024 * 1024;
// What one recording's queue may hold before the flush task has turned it into lines. Past
// this the flush task has fallen behind (a busy machine, a slow disk): the output path writes
// the queue itself before adding to it, so the terminal slows down rather than the recording
// losing anything. A single event larger than this stops the recording as past its size cap.
constexpr size_t kMaxQueuedBytes = 32 * 1024 * 1024;
constexpr size_t kQueuedEntryBytes = sizeof(std::string) + 16;  // counted per event beside its data
constexpr std::string_view kCapReason = "录像已达到单个文件的大小上限，已停止录制";
constexpr size_t kMaxStoppedKept = 1024;
constexpr size_t kMaxListed = 10000;
// A header line longer than this is not one of a recording.
constexpr size_t kMaxHeaderBytes = 64 * 1024;
// Of each event line only its start is kept: the time is the first field.
constexpr size_t kEventHeadBytes = 64;

// The time of an event line ("[<time>, "<code>", …"): false for anything else.
bool EventTime(std::string_view line, double& t) {
  size_t i = 0;
  while (i < line.size() && line[i] == ' ') ++i;
  if (i >= line.size() || line[i] != '[') return false;
  ++i;
  while (i < line.size() && line[i] == ' ') ++i;
  auto [end, ec] = std::from_chars(line.data() + i, line.data() + line.size(), t);
  return ec == std::errc() && std::isfinite(t) && t >= 0;
}

// A name safe as one path component: letters, digits, "-", "_", "." (not leading), at most 64.
std::string SafeName(std::string_view s, std::string_view fallback) {
  std::string out;
  for (char c : s) {
    if (out.size() >= 64) break;
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '_' || (c == '.' && !out.empty());
    out += ok ? c : '_';
  }
  return out.empty() ? std::string(fallback) : out;
}

bool MakeDir(const std::string& dir) {
  if (platform::sys::MakePrivateDir(dir)) return true;
  std::error_code ec;
  return fs::is_directory(dir, ec);
}

}  // namespace

void to_json(nlohmann::json& j, const CastChunk& v) {
  j = nlohmann::json{{"text", v.text}, {"next", v.next}, {"size", v.size}, {"eof", v.eof}};
}

void to_json(nlohmann::json& j, const RecordingInfo& v) {
  j = nlohmann::json{{"path", v.path}, {"host", v.host},         {"name", v.name},
                     {"size", v.size}, {"modified", v.modified}, {"active", v.active}};
  j["duration"] = v.duration ? nlohmann::json(*v.duration) : nlohmann::json(nullptr);
}

Recorder::Recorder(bridge::Emitter& emitter, std::string root, const core::Context& parent,
                   RecorderLimits limits)
    : emitter_(emitter), root_(std::move(root)), limits_(limits), tasks_(parent) {
  listener_ = emitter_.Listen(
      [this](const std::string& name, const nlohmann::json& data) { OnEvent(name, data); });
  tasks_.Spawn([this](const core::Context& ctx) { FlushLoop(ctx); });
}

Recorder::~Recorder() {
  emitter_.Unlisten(listener_);
  {
    std::lock_guard lk(mu_);
    stop_ = true;
  }
  wake_.notify_all();
  tasks_.CancelAndJoin();
  std::lock_guard io(io_mu_);
  std::map<std::string, std::shared_ptr<Rec>> recs;
  {
    std::lock_guard lk(mu_);
    recs.swap(recs_);
  }
  for (auto& [id, r] : recs) {
    if (r->fd >= 0) {
      bool capped = false;
      (void)platform::sys::WriteAll(r->fd, Encode(*r, r->queue, capped));
      platform::sys::Close(r->fd);
    }
  }
}

core::Result<std::string> Recorder::Start(const std::string& session_id, const std::string& host,
                                          int cols, int rows, const std::string& title) {
  std::lock_guard io(io_mu_);
  {
    std::lock_guard lk(mu_);
    if (recs_.count(session_id)) return core::Fail("会话已在录制中");
  }
  fs::path root(root_);
  // The folders above root (~/.velmora) are made as needed, each owner-only when new.
  std::string dir = (root / SafeName(host, "local")).string();
  for (const auto& d : {root.parent_path().string(), root.string(), dir}) {
    if (!d.empty() && !MakeDir(d)) return core::Fail(fmt::format("无法创建录像目录: {}", d));
  }
  auto now = std::chrono::system_clock::now();
  std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm utc{};
  gmtime_r(&t, &utc);
  std::string base = fmt::format("{:%Y%m%d-%H%M%S}-{}", utc, SafeName(session_id, "session"));
  std::string path = (fs::path(dir) / (base + ".cast")).string();
  std::error_code ec;
  for (int n = 2; fs::exists(path, ec) && n < 100; ++n) {
    path = (fs::path(dir) / fmt::format("{}-{}.cast", base, n)).string();
  }
  int fd = platform::sys::OpenPrivateAppend(path);
  if (fd < 0)
    return core::Fail(fmt::format("无法创建录像文件: {}: {}", path, std::strerror(errno)));
  std::string header = HeaderLine(CastHeader{cols, rows, static_cast<int64_t>(t), title});
  if (!platform::sys::WriteAll(fd, header)) {
    auto err = std::strerror(errno);
    platform::sys::Close(fd);
    return core::Fail(fmt::format("无法创建录像文件: {}: {}", path, err));
  }
  auto r = std::make_shared<Rec>();
  r->path = path;
  r->fd = fd;
  r->appended = header.size();
  r->last = Clock::now();
  {
    std::lock_guard lk(mu_);
    stopped_.erase(session_id);
    recs_[session_id] = r;
    active_.store(static_cast<int>(recs_.size()));
  }
  Prune();
  return path;
}

core::Result<std::string> Recorder::Stop(const std::string& session_id) {
  std::lock_guard io(io_mu_);
  std::shared_ptr<Rec> r;
  std::vector<Raw> queue;
  {
    std::lock_guard lk(mu_);
    auto it = recs_.find(session_id);
    if (it == recs_.end()) {
      auto s = stopped_.find(session_id);
      if (s == stopped_.end()) return core::Fail(fmt::format("会话没有在录制: {}", session_id));
      Stopped st = s->second;
      stopped_.erase(s);
      if (!st.reason.empty()) return core::Fail(st.reason);
      return st.path;
    }
    r = it->second;
    queue.swap(r->queue);
    r->queued = 0;
    recs_.erase(it);
    active_.store(static_cast<int>(recs_.size()));
  }
  // Stopped by the user: what fits under the size cap is written, nothing more to tell.
  bool capped = false;
  bool ok = platform::sys::WriteAll(r->fd, Encode(*r, queue, capped));
  platform::sys::Close(r->fd);
  r->fd = -1;
  Prune();
  if (!ok) return core::Fail("录像写入失败（磁盘已满或目录不可写），已停止录制");
  return r->path;
}

bool Recorder::IsRecording(const std::string& session_id) {
  std::lock_guard lk(mu_);
  auto it = recs_.find(session_id);
  return it != recs_.end() && !it->second->ended;
}

void Recorder::OnResize(const std::string& session_id, int cols, int rows) {
  bool flush_soon = false;
  {
    std::lock_guard lk(mu_);
    auto it = recs_.find(session_id);
    if (it != recs_.end())
      flush_soon = EnqueueLocked(session_id, *it->second, 'r', fmt::format("{}x{}", cols, rows));
  }
  if (flush_soon) wake_.notify_all();
}

void Recorder::OnEvent(const std::string& name, const nlohmann::json& data) {
  // Cheap for every output event while nothing records.
  if (active_.load() == 0) return;
  const std::string_view prefix = bridge::events::kTerminalOutput;
  if (name.size() <= prefix.size() || name.compare(0, prefix.size(), prefix) != 0) return;
  std::string id = name.substr(prefix.size());
  auto type = data.find("type");
  auto text = data.find("data");
  if (type == data.end() || text == data.end() || !type->is_string() || !text->is_string()) return;
  const auto& chunk = text->get_ref<const std::string&>();
  bool flush_soon = false;
  for (bool drained = false;; drained = true) {
    std::unique_lock lk(mu_);
    auto it = recs_.find(id);
    if (it == recs_.end() || it->second->ended) return;
    Rec& r = *it->second;
    if (!drained && r.queued + chunk.size() + kQueuedEntryBytes > kMaxQueuedBytes) {
      // The flush task is behind: write what is queued here, then queue this chunk. The
      // stop notices that writing may raise go out with the flush task's next round (an
      // event sent from inside this listener would re-enter the emitter).
      lk.unlock();
      std::lock_guard io(io_mu_);
      FlushLocked();
      continue;
    }
    if (*type == terminal::kOutputData) {
      flush_soon = EnqueueLocked(id, r, 'o', chunk);
    } else if (chunk == terminal::kProcessExited || chunk == terminal::kConnectionLost) {
      // The exit status is not known here: 0 for a shell that exited, 1 for a dropped connection.
      EnqueueLocked(id, r, 'x', chunk == terminal::kProcessExited ? "0" : "1");
      if (!r.ended) EndLocked(id, r, "");
      flush_soon = big_ = true;
    }
    break;
  }
  if (flush_soon) wake_.notify_all();
}

bool Recorder::EnqueueLocked(const std::string& id, Rec& r, char code, std::string data) {
  // Only the time and the raw bytes here, on the output path; the flush task checks the UTF-8,
  // escapes, and applies the file's size cap.
  if (r.ended) return false;
  size_t add = data.size() + kQueuedEntryBytes;
  if (r.queued + add > kMaxQueuedBytes) {
    EndLocked(id, r, std::string(kCapReason));
    big_ = true;
    return true;
  }
  r.queue.push_back(Raw{Clock::now(), code, std::move(data)});
  r.queued += add;
  if (r.queued < kFlushSoonBytes) return false;
  big_ = true;
  return true;
}

std::string Recorder::Encode(Rec& r, const std::vector<Raw>& queue, bool& capped) {
  // One buffer for the whole queue, sized for it up front: the lines are appended in place.
  std::string out;
  size_t want = 0;
  for (const auto& e : queue) want += e.data.size() + 40;
  out.reserve(want + want / 8);
  for (const auto& e : queue) {
    const size_t before = out.size();
    AppendEventLine(out, std::chrono::duration<double>(e.at - r.last).count(), e.code, e.data);
    const size_t line = out.size() - before;
    if (r.appended + line > limits_.max_file_bytes) {
      out.resize(before);
      capped = true;
      break;
    }
    r.last = e.at;
    r.appended += line;
  }
  return out;
}

void Recorder::EndLocked(const std::string& id, Rec& r, std::string reason) {
  r.ended = true;
  r.reason = std::move(reason);
  if (stopped_.size() >= kMaxStoppedKept) stopped_.clear();
  stopped_[id] = Stopped{r.path, r.reason};
  if (!r.reason.empty() && to_tell_.size() < kMaxStoppedKept) {
    to_tell_.emplace_back(id, Stopped{r.path, r.reason});
  }
}

void Recorder::Flush() {
  {
    std::lock_guard io(io_mu_);
    FlushLocked();
  }
  EmitStops();
}

void Recorder::EmitStops() {
  std::vector<std::pair<std::string, Stopped>> tell;
  {
    std::lock_guard lk(mu_);
    tell.swap(to_tell_);
  }
  for (const auto& [id, st] : tell) {
    emitter_.Emit(bridge::events::kRecordingStopped,
                  nlohmann::json{{"sessionId", id}, {"path", st.path}, {"reason", st.reason}});
  }
}

void Recorder::FlushLocked() {
  struct Job {
    std::string id;
    std::shared_ptr<Rec> r;
    std::vector<Raw> queue;
    bool close;
  };
  std::vector<Job> jobs;
  {
    std::lock_guard lk(mu_);
    big_ = false;
    for (auto it = recs_.begin(); it != recs_.end();) {
      auto& r = it->second;
      if (!r->queue.empty() || r->ended) {
        jobs.push_back({it->first, r, std::move(r->queue), r->ended});
        r->queue.clear();
        r->queued = 0;
      }
      if (r->ended) {
        it = recs_.erase(it);
      } else {
        ++it;
      }
    }
    active_.store(static_cast<int>(recs_.size()));
  }
  bool closed = false;
  for (auto& j : jobs) {
    if (j.r->fd < 0) continue;
    bool capped = false;
    std::string data = Encode(*j.r, j.queue, capped);
    if (capped) {
      // Past the file's size cap: the lines before it are written, the recording stops.
      std::lock_guard lk(mu_);
      // Told once: a queue that overran has stopped it for this reason already.
      if (!j.r->ended || j.r->reason.empty()) EndLocked(j.id, *j.r, std::string(kCapReason));
      if (!j.close) {
        recs_.erase(j.id);
        active_.store(static_cast<int>(recs_.size()));
      }
      j.close = true;
    }
    if (!data.empty() && !platform::sys::WriteAll(j.r->fd, data)) {
      // A full disk or a folder gone read-only: this recording stops, the session goes on.
      std::lock_guard lk(mu_);
      if (!j.close) {
        EndLocked(j.id, *j.r, "录像写入失败（磁盘已满或目录不可写），已停止录制");
        recs_.erase(j.id);
        active_.store(static_cast<int>(recs_.size()));
      }
      j.close = true;
    }
    if (j.close) {
      platform::sys::Close(j.r->fd);
      j.r->fd = -1;
      closed = true;
    }
  }
  if (closed) Prune();
}

void Recorder::FlushLoop(const core::Context& ctx) {
  while (!ctx.Done()) {
    {
      std::unique_lock lk(mu_);
      wake_.wait_for(lk, kFlushEvery, [&] { return stop_ || big_; });
      if (stop_) break;
    }
    Flush();
  }
  Flush();
}

void Recorder::ScanDuration(const std::string& path, DurationScan& s, std::vector<char>& buf) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return;
  if (s.offset == 0) {
    std::string head(kMaxHeaderBytes, '\0');
    in.read(head.data(), static_cast<std::streamsize>(head.size()));
    head.resize(static_cast<size_t>(std::max<std::streamsize>(in.gcount(), 0)));
    auto nl = head.find('\n');
    if (nl == std::string::npos) {
      // Not yet written whole (read again next time), or too long to be a header.
      if (head.size() >= kMaxHeaderBytes) s.version = -1;
      return;
    }
    auto j = core::ParseJson(std::string_view(head).substr(0, nl));
    int version = -1;
    if (j && j->is_object()) {
      auto v = j->find("version");
      if (v != j->end() && v->is_number_integer()) version = v->get<int>();
    }
    s.version = version == 2 || version == 3 ? version : -1;
    if (s.version < 0) return;
    s.offset = nl + 1;
    s.micros = 0;
    in.clear();
  }
  if (s.version < 0) return;
  in.seekg(static_cast<std::streamoff>(s.offset));
  std::string line;        // the start of the line being read
  uint64_t at = s.offset;  // file offset of buf[0]
  while (in) {
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    const size_t n = static_cast<size_t>(std::max<std::streamsize>(in.gcount(), 0));
    if (n == 0) break;
    for (size_t i = 0; i < n;) {
      const char* nl = static_cast<const char*>(std::memchr(buf.data() + i, '\n', n - i));
      const size_t end = nl ? static_cast<size_t>(nl - buf.data()) : n;
      line.append(buf.data() + i, std::min(end - i, kEventHeadBytes - line.size()));
      if (!nl) break;
      double t = 0;
      if (EventTime(line, t)) {
        constexpr int64_t kMaxMicros = int64_t{1} << 60;  // far past any real recording
        const auto us = static_cast<int64_t>(std::llround(std::min(t, 1e12) * 1e6));
        s.micros = s.version == 3 ? std::min(s.micros + us, kMaxMicros) : std::max(s.micros, us);
      }
      line.clear();
      i = end + 1;
      s.offset = at + i;
    }
    at += n;
  }
}

std::vector<RecordingInfo> Recorder::List(bool durations) {
  std::set<std::string> active;
  {
    std::lock_guard lk(mu_);
    for (auto& [id, r] : recs_) active.insert(r->path);
  }
  std::vector<RecordingInfo> out;
  std::error_code ec;
  for (fs::directory_iterator hosts(root_, ec), end; !ec && hosts != end; hosts.increment(ec)) {
    if (!hosts->is_directory(ec)) continue;
    for (fs::directory_iterator files(hosts->path(), ec); !ec && files != end;
         files.increment(ec)) {
      if (out.size() >= kMaxListed) break;
      const auto& p = files->path();
      if (p.extension() != ".cast" || !files->is_regular_file(ec)) continue;
      RecordingInfo info;
      info.path = p.string();
      info.host = hosts->path().filename().string();
      info.name = p.filename().string();
      info.size = files->file_size(ec);
      auto mt = files->last_write_time(ec);
      info.modified = std::chrono::duration_cast<std::chrono::seconds>(
                          fs::file_time_type::clock::to_sys(mt).time_since_epoch())
                          .count();
      info.active = active.count(info.path) > 0;
      out.push_back(std::move(info));
    }
    ec.clear();
  }
  std::sort(out.begin(), out.end(), [](const RecordingInfo& a, const RecordingInfo& b) {
    return a.modified != b.modified ? a.modified > b.modified : a.path > b.path;
  });
  if (!durations) return out;
  std::lock_guard lk(dur_mu_);
  std::map<std::string, DurationScan> next;
  std::vector<char> buf(1024 * 1024);
  for (auto& info : out) {
    DurationScan s;
    bool same = false;
    if (auto it = durations_.find(info.path); it != durations_.end()) {
      s = it->second;
      same = s.size == info.size && s.modified == info.modified;
      // A file this recorder writes only grows: read on from the last whole line. Any other
      // change is read again from the start.
      const bool grew = (s.active || info.active) && info.size >= s.offset;
      if (!same && !grew) s = DurationScan{};
    }
    if (!same) ScanDuration(info.path, s, buf);
    s.size = info.size;
    s.modified = info.modified;
    s.active = info.active;
    if (s.version > 0) info.duration = static_cast<double>(s.micros) / 1e6;
    next.emplace(info.path, s);
  }
  durations_.swap(next);
  return out;
}

std::optional<fs::path> Recorder::ResolveUnderRoot(const std::string& path) const {
  std::error_code ec, ec_root;
  // Resolved (links, "..") before it is compared, so nothing outside root is reached.
  fs::path real = fs::canonical(path, ec);
  fs::path root = fs::canonical(root_, ec_root);
  if (ec || ec_root || real.empty() || root.empty() || real.extension() != ".cast" ||
      !fs::is_regular_file(real, ec)) {
    return std::nullopt;
  }
  auto rel = real.lexically_relative(root);
  if (rel.empty() || rel.begin()->string() == ".." || rel.is_absolute()) return std::nullopt;
  return real;
}

core::Result<CastChunk> Recorder::Read(const std::string& path, uint64_t offset, uint64_t limit) {
  auto real = ResolveUnderRoot(path);
  if (!real) return core::Fail(fmt::format("录像不存在: {}", path));
  limit = std::clamp<uint64_t>(limit, 1, kMaxReadChunk);
  std::ifstream in(*real, std::ios::binary);
  std::error_code ec;
  auto size = fs::file_size(*real, ec);
  if (!in || ec) return core::Fail(fmt::format("录像不存在: {}", path));
  CastChunk out;
  out.size = size;
  offset = std::min<uint64_t>(offset, out.size);
  uint64_t want = std::min(limit, out.size - offset);
  std::string buf(want, '\0');
  in.seekg(static_cast<std::streamoff>(offset));
  in.read(buf.data(), static_cast<std::streamsize>(want));
  size_t got = in ? want : static_cast<size_t>(std::max<std::streamsize>(in.gcount(), 0));
  buf.resize(got);
  bool at_end = offset + got >= out.size;
  size_t keep = got;
  if (!at_end || (got > 0 && buf.back() != '\n')) {
    // Only whole lines; the last line of a finished file may lack its newline.
    auto nl = buf.rfind('\n');
    if (nl == std::string::npos) {
      if (!at_end) return core::Fail(fmt::format("录像格式无效：一行超过 {} 字节", limit));
    } else {
      keep = nl + 1;
    }
  }
  buf.resize(keep);
  out.next = offset + keep;
  out.eof = out.next >= out.size;
  out.text = core::Utf8Sanitize(buf);
  return out;
}

core::Result<std::string> Recorder::ExportV2(const std::string& path) {
  std::error_code ec;
  auto resolved = ResolveUnderRoot(path);
  if (!resolved) return core::Fail(fmt::format("录像不存在: {}", path));
  const fs::path& real = *resolved;
  std::string name = real.stem().string();
  if (name.ends_with(".v2")) return core::Fail("这已是 v2 格式的录像");
  fs::path target = real.parent_path() / (name + ".v2.cast");
  std::ifstream in(real, std::ios::binary);
  int fd = platform::sys::OpenPrivateAppend(target.string());
  if (!in || fd < 0) {
    if (fd >= 0) platform::sys::Close(fd);
    return core::Fail(fmt::format("导出失败: {}", target.string()));
  }
  platform::sys::Close(fd);
  fs::resize_file(target, 0, ec);
  core::Status st;
  {
    std::ofstream out(target, std::ios::binary | std::ios::trunc);
    st = ConvertV3ToV2(in, out);
    out.flush();
    if (st && !out) st = core::Fail("导出失败：无法写入");
  }
  if (!st) {
    fs::remove(target, ec);
    return core::Fail(st.error());
  }
  return target.string();
}

void Recorder::Prune() {
  auto all = List();
  uint64_t total = 0;
  for (const auto& r : all) total += r.size;
  // Oldest first (the list is newest first); files being written stay.
  for (auto it = all.rbegin(); it != all.rend() && total > limits_.max_total_bytes; ++it) {
    if (it->active) continue;
    std::error_code ec;
    if (fs::remove(it->path, ec)) total -= it->size;
  }
}

}  // namespace recording
