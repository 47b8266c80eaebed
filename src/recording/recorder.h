#pragma once
// Session recordings (see README): which sessions record, their buffers and files, the caps.
//
// Locks: io_mu_ guards writing and closing the files and turning queued chunks into event lines
// (held by the flush task, Start and Stop, never while waiting on anything but the disk); mu_
// guards recs_, stopped_, stop_ and each Rec's queue and state. io_mu_ is taken before mu_; the
// emitter's listener takes mu_ only, for as long as one append to a queue takes, unless the
// queue is full: then it takes io_mu_ (not holding mu_) and writes the queues itself.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "bridge/emitter.h"
#include "core/context.h"
#include "core/error.h"
#include "core/task_group.h"

namespace recording {

struct RecorderLimits {
  uint64_t max_file_bytes = 256ull * 1024 * 1024;    // one recording stops past this
  uint64_t max_total_bytes = 2048ull * 1024 * 1024;  // the oldest files go past this
};

struct RecordingInfo {
  std::string path;
  std::string host;  // the folder: the host's name, "local" for local shells
  std::string name;  // the file's name
  uint64_t size = 0;
  int64_t modified = 0;  // Unix seconds
  bool active = false;   // being written now
  // Seconds from the start to the last event (v3: the intervals summed; v2: the last event's
  // time); none when the header is not one of a recording (or not yet written whole).
  std::optional<double> duration;
};
void to_json(nlohmann::json& j, const RecordingInfo& v);

// A piece of a recording read for the player: whole lines only.
struct CastChunk {
  std::string text;   // the lines from offset (newlines included), invalid UTF-8 as U+FFFD
  uint64_t next = 0;  // the file offset after the last line given
  uint64_t size = 0;  // the file's size now
  bool eof = false;   // nothing after next (for now: a recording being written grows)
};
void to_json(nlohmann::json& j, const CastChunk& v);

inline constexpr uint64_t kMaxReadChunk = 4ull * 1024 * 1024;

class Recorder {
 public:
  Recorder(bridge::Emitter& emitter, std::string root, const core::Context& parent,
           RecorderLimits limits = {});
  ~Recorder();  // every recording is flushed and closed
  Recorder(const Recorder&) = delete;
  Recorder& operator=(const Recorder&) = delete;

  // Starts recording the session's output into a new file under root/<host>/ and answers its
  // path: "会话已在录制中", "无法创建录像目录: <dir>", "无法创建录像文件: <path>: <reason>".
  core::Result<std::string> Start(const std::string& session_id, const std::string& host, int cols,
                                  int rows, const std::string& title);
  // Ends the recording and answers its path. A recording that had stopped by itself (size cap,
  // write failure) answers the reason as an error; "会话没有在录制: <id>" when none.
  core::Result<std::string> Stop(const std::string& session_id);
  bool IsRecording(const std::string& session_id);
  // The terminal was resized: an "r" event.
  void OnResize(const std::string& session_id, int cols, int rows);
  // Writes what is buffered now (the flush task does this four times a second).
  // Then tells the page of recordings that stopped by themselves ("recording:stopped").
  void Flush();
  // Writes an asciicast v2 copy of a recording under root beside it ("<name>.v2.cast") and
  // answers its path: "录像不存在: <path>" for anything that is not a .cast file under root,
  // or the conversion's error (the partial copy is removed).
  core::Result<std::string> ExportV2(const std::string& path);
  // Reads whole lines of a recording from a byte offset, at most `limit` bytes (1 to 4 MiB).
  // "录像不存在: <path>" for anything that is not a .cast file under root (the path is resolved
  // first, so neither ".." nor a link leads out); "录像格式无效：一行超过 <n> 字节" when no line
  // ends within the limit.
  core::Result<CastChunk> Read(const std::string& path, uint64_t offset, uint64_t limit);
  // Every recording under root, newest first (at most 10,000). With durations, each one's
  // duration from its events: a file is read once and what it gave remembered, a file being
  // written read on from where the last listing stopped (only whole lines count), a file
  // changed otherwise read again.
  std::vector<RecordingInfo> List(bool durations = false);

 private:
  using Clock = std::chrono::steady_clock;
  // One event as heard on the output path: raw bytes, not yet checked or escaped.
  struct Raw {
    Clock::time_point at;
    char code;
    std::string data;
  };
  struct Rec {
    std::string path;
    int fd = -1;               // io_mu_: written and closed
    uint64_t appended = 0;     // io_mu_: bytes of every line made so far
    Clock::time_point last{};  // io_mu_: time of the previous event put in a line
    std::vector<Raw> queue;    // mu_: events heard, not yet made into lines
    size_t queued = 0;         // mu_: bytes the queue holds
    bool ended = false;        // mu_: no more events; the flush closes it
    std::string reason;        // mu_: why it ended by itself ("" for an exit)
  };
  struct Stopped {
    std::string path;
    std::string reason;
  };
  // How far the duration of one file has been read, and what it gave.
  struct DurationScan {
    uint64_t size = 0;  // the file as last read: size, modification time, being written
    int64_t modified = 0;
    bool active = false;
    uint64_t offset = 0;  // after the last whole line read (0: the header not yet read)
    int version = 0;      // 3 (interval times), 2 (absolute times), -1 not a recording
    int64_t micros = 0;   // the duration so far, in whole microseconds (the files' precision:
                          // summed exactly, however many intervals)
  };
  static void ScanDuration(const std::string& path, DurationScan& s, std::vector<char>& buf);

  void OnEvent(const std::string& name, const nlohmann::json& data);
  // Queues one event (under mu_); true when the flush task should run now.
  bool EnqueueLocked(const std::string& id, Rec& r, char code, std::string data);
  // Makes the queued events into lines (under io_mu_, not mu_); past the file's size cap the rest
  // is dropped and `capped` is set.
  std::string Encode(Rec& r, const std::vector<Raw>& queue, bool& capped);
  void EndLocked(const std::string& id, Rec& r, std::string reason);
  void FlushLocked();  // under io_mu_
  void EmitStops();    // with no lock held
  void FlushLoop(const core::Context& ctx);
  void Prune();
  // The real path of a .cast regular file under root; none for anything else.
  std::optional<std::filesystem::path> ResolveUnderRoot(const std::string& path) const;

  bridge::Emitter& emitter_;
  const std::string root_;
  const RecorderLimits limits_;
  std::mutex io_mu_;
  std::mutex mu_;
  std::condition_variable wake_;
  bool stop_ = false;
  bool big_ = false;  // some buffer passed 1 MiB: flush now
  std::map<std::string, std::shared_ptr<Rec>> recs_;
  std::map<std::string, Stopped> stopped_;
  // Recordings that stopped by themselves, not yet told to the page (emitted by the flush with
  // no lock held: the emitter calls this recorder's own listener).
  std::vector<std::pair<std::string, Stopped>> to_tell_;
  std::mutex dur_mu_;  // guards durations_ (held while a listing reads files for them)
  std::map<std::string, DurationScan> durations_;  // by path; only the files of the last listing
  std::atomic<int> active_{0};  // recs_.size(), read without the lock by the listener
  uint64_t listener_ = 0;
  core::TaskGroup tasks_;
};

}  // namespace recording
