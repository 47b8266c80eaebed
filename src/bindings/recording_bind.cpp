/*
 * Lets the page list, export and read session recordings through recording::Recorder. It also
 * keeps two recording settings in the settings store: a global switch stored as "1" or "0", and a
 * per-host list stored as a JSON array of host ids. Changes to the host list read the stored
 * array, edit it and write it back, all under hosts_mu_. This way two concurrent toggles cannot
 * overwrite each other's change, and a listing never sees a half-written update.
 */
#include "bindings/recording_bind.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "core/json_bounded.h"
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
  r.Add("RecordingBind.ListRecordHosts", [this]() { return ListRecordHosts(); });
  r.Add("RecordingBind.SetRecordHost",
        [this](std::string id, bool on) { return SetRecordHost(id, on); });
}

std::vector<recording::RecordingInfo> RecordingBind::ListRecordings() {
  return rec_.List(/*durations=*/true);
}

core::Result<std::string> RecordingBind::ExportV2(const std::string& path) {
  return rec_.ExportV2(path);
}

core::Result<recording::CastChunk> RecordingBind::ReadRecording(const std::string& path,
                                                                int64_t offset, int64_t limit) {
  // Checked while the values are still signed, since a negative offset or limit cast to uint64_t
  // would become a huge value. The limit must be at least 1.
  if (offset < 0 || limit < 1) return core::Fail("读取范围无效");
  return rec_.Read(path, static_cast<uint64_t>(offset), static_cast<uint64_t>(limit));
}

bool RecordingBind::GetRecordSessions() {
  // A missing setting, a read error or any value other than "1" reads as off.
  auto v = store::GetSetting("record_sessions");
  return v && *v == "1";
}

core::Status RecordingBind::SetRecordSessions(bool on) {
  return store::SetSetting("record_sessions", on ? "1" : "0");
}

namespace {

constexpr const char* kRecordHostsKey = "record_sessions_hosts";
constexpr size_t kMaxRecordHosts = 10000;
constexpr size_t kMaxHostId = 128;

// The stored list; anything that is not a list of texts reads as empty.
std::vector<std::string> ReadHostList() {
  std::vector<std::string> out;
  auto v = store::GetSetting(kRecordHostsKey);
  if (!v || v->empty()) return out;
  auto j = core::ParseJson(*v);
  if (!j || !j->is_array()) return out;
  for (const auto& e : *j) {
    // Non-string entries are skipped, and at most kMaxRecordHosts ids are kept, so a hand-edited
    // or oversized setting still reads.
    if (e.is_string() && out.size() < kMaxRecordHosts) out.push_back(e.get<std::string>());
  }
  return out;
}

}  // namespace

std::vector<std::string> RecordingBind::ListRecordHosts() {
  std::lock_guard lk(hosts_mu_);
  return ReadHostList();
}

core::Status RecordingBind::SetRecordHost(const std::string& host_id, bool on) {
  if (host_id.empty() || host_id.size() > kMaxHostId) return core::Fail("主机标识无效");
  std::lock_guard lk(hosts_mu_);
  auto list = ReadHostList();
  auto it = std::find(list.begin(), list.end(), host_id);
  // Nothing is written when the state already matches: on with the id present, or off with it
  // absent. This keeps ids unique and ensures the erase below only ever gets a found iterator.
  if (on == (it != list.end())) return core::Ok();
  if (on) {
    // The cap matches the one ReadHostList applies, so every stored id is read back.
    if (list.size() >= kMaxRecordHosts) return core::Fail("录制会话的主机过多");
    list.push_back(host_id);
  } else {
    list.erase(it);
  }
  return store::SetSetting(kRecordHostsKey, nlohmann::json(list).dump());
}

}  // namespace bindings
