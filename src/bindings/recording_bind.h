#pragma once
// RecordingBind: the recordings on disk (the "录像" list, the player's reads) and the "录制会话"
// settings: one for local shells, one per saved host (a session opened records from its start;
// off by default).
#include <mutex>
#include <string>
#include <vector>

#include "bridge/registry.h"
#include "recording/recorder.h"

namespace bindings {

class RecordingBind {
 public:
  explicit RecordingBind(recording::Recorder& recorder);

  // Registers "RecordingBind.<Operation>" for every operation below.
  void Register(bridge::Registry& r);

  // Newest first.
  std::vector<recording::RecordingInfo> ListRecordings();
  // An asciicast v2 copy beside a recording (for older players); answers its path.
  core::Result<std::string> ExportV2(const std::string& path);
  // Whole lines of a recording from a byte offset (at most 4 MiB a call), for the player.
  core::Result<recording::CastChunk> ReadRecording(const std::string& path, int64_t offset,
                                                   int64_t limit);
  // "录制会话" for local shells.
  bool GetRecordSessions();
  core::Status SetRecordSessions(bool on);
  // "录制会话" per saved host: the ids of the hosts whose sessions record from their start.
  std::vector<std::string> ListRecordHosts();
  // "主机标识无效" for an empty id or one past 128 bytes; "录制会话的主机过多" past 10,000.
  core::Status SetRecordHost(const std::string& host_id, bool on);

 private:
  recording::Recorder& rec_;
  std::mutex hosts_mu_;  // guards the read-change-write of the host list setting
};

}  // namespace bindings
