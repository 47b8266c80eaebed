/*
 * JSON conversions for the terminal records and the size check every terminal shares;
 * nlohmann::json finds these to_json/from_json overloads through argument-dependent lookup.
 */
#include "terminal/terminal.h"

#include <fmt/format.h>

namespace terminal {

void to_json(nlohmann::json& j, const Output& v) {
  j = nlohmann::json{{"data", v.data}, {"type", v.type}, {"timestamp", core::Rfc3339Nano(v.timestamp)}};
}

void to_json(nlohmann::json& j, const SessionInfoData& v) {
  j = nlohmann::json{{"id", v.id},
                     {"hostId", v.host_id},
                     {"hostName", v.host_name},
                     {"type", v.type},
                     {"isLocal", v.is_local}};
}

// A missing key leaves its field at the default given here (empty text or false), so a partial
// object still converts.
void from_json(const nlohmann::json& j, SessionInfoData& v) {
  v.id = j.value("id", "");
  v.host_id = j.value("hostId", "");
  v.host_name = j.value("hostName", "");
  v.type = j.value("type", "");
  v.is_local = j.value("isLocal", false);
}

void to_json(nlohmann::json& j, const ShellDescriptor& v) {
  j = nlohmann::json{{"id", v.id}, {"label", v.label}, {"path", v.path}, {"available", v.available}};
}

void from_json(const nlohmann::json& j, ShellDescriptor& v) {
  v.id = j.value("id", "");
  v.label = j.value("label", "");
  v.path = j.value("path", "");
  v.available = j.value("available", false);
}

// Both sides must lie in 1..kMaxTerminalSide: 80x24 passes, while 0x24 and 4097x10 fail.
core::Status ValidateSize(int cols, int rows) {
  if (cols < 1 || rows < 1 || cols > kMaxTerminalSide || rows > kMaxTerminalSide) {
    return core::Fail(fmt::format("终端尺寸无效: {}x{}", cols, rows));
  }
  return core::Ok();
}

}  // namespace terminal
