#include "bindings/recording_bind.h"

#include "store/settings_repo.h"

namespace bindings {

RecordingBind::RecordingBind(recording::Recorder& recorder) : rec_(recorder) {}

void RecordingBind::Register(bridge::Registry& r) {
  r.Add("RecordingBind.ListRecordings", [this]() { return ListRecordings(); });
  r.Add("RecordingBind.ExportV2", [this](std::string path) { return ExportV2(path); });
  r.Add("RecordingBind.ReadRecording", [this](std::string path, int64_t offset, int64_t limit) {
    return ReadRecording(path, offset, limit);
  });
  r.Add("RecordingBind.GetRecordSessions", [this]() { return GetRecordSessions(); });
  r.Add("RecordingBind.SetRecordSessions", [this](bool on) { return SetRecordSessions(on); });
}

std::vector<recording::RecordingInfo> RecordingBind::ListRecordings() { return rec_.List(); }

core::Result<std::string> RecordingBind::ExportV2(const std::string& path) {
  return rec_.ExportV2(path);
}

core::Result<recording::CastChunk> RecordingBind::ReadRecording(const std::string& path,
                                                                int64_t offset, int64_t limit) {
  if (offset < 0 || limit < 1) return core::Fail("读取范围无效");
  return rec_.Read(path, static_cast<uint64_t>(offset), static_cast<uint64_t>(limit));
}

bool RecordingBind::GetRecordSessions() {
  auto v = store::GetSetting("record_sessions");
  return v && *v == "1";
}

core::Status RecordingBind::SetRecordSessions(bool on) {
  return store::SetSetting("record_sessions", on ? "1" : "0");
}

}  // namespace bindings
