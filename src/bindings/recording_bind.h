#pragma once
// RecordingBind: the recordings on disk (the "录像" list).
#include <vector>

#include "bridge/registry.h"
#include "recording/recorder.h"

namespace bindings {

class RecordingBind {
 public:
  explicit RecordingBind(recording::Recorder& recorder);

  // Registers "RecordingBind.ListRecordings".
  void Register(bridge::Registry& r);

  // Newest first.
  std::vector<recording::RecordingInfo> ListRecordings();

 private:
  recording::Recorder& rec_;
};

}  // namespace bindings
