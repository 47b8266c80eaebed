#include "bindings/recording_bind.h"

namespace bindings {

RecordingBind::RecordingBind(recording::Recorder& recorder) : rec_(recorder) {}

void RecordingBind::Register(bridge::Registry& r) {
  r.Add("RecordingBind.ListRecordings", [this]() { return ListRecordings(); });
}

std::vector<recording::RecordingInfo> RecordingBind::ListRecordings() { return rec_.List(); }

}  // namespace bindings
