#pragma once
// RecordingBind: the recordings on disk (the "录像" list) and the "录制会话" setting (every
// session opened records from its start; off by default).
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
  bool GetRecordSessions();
  core::Status SetRecordSessions(bool on);

 private:
  recording::Recorder& rec_;
};

}  // namespace bindings
