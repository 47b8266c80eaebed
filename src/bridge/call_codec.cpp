/*
 * Turns a call body into a CallRequest. Parsing is bounded by ParseJson, the name must be a string
 * within kMaxCallNameBytes, an id is optional but must be a non-empty string within
 * kMaxCallIdBytes, and args defaults to an empty array.
 */
#include "bridge/call_codec.h"

#include <fmt/format.h>

#include "core/json_bounded.h"

namespace bridge {

core::Result<CallRequest> DecodeCall(std::string_view body) {
  core::Result<nlohmann::json> parsed = core::ParseJson(body);
  if (!parsed) return core::FailWrap("请求无法解析", std::move(parsed.error()));
  nlohmann::json& j = *parsed;
  if (!j.is_object()) return core::Fail("请求缺少调用名称");
  auto name = j.find("name");
  if (name == j.end() || !name->is_string()) return core::Fail("请求缺少调用名称");
  CallRequest req;
  // The string is moved out of the parsed document rather than copied.
  req.name = std::move(name->get_ref<std::string&>());
  if (req.name.size() > kMaxCallNameBytes) {
    return core::Fail(fmt::format("调用名称过长: 上限 {} 字节", kMaxCallNameBytes));
  }
  // A null id is treated as absent. An empty string is refused, so an empty req.id always means
  // the call cannot be cancelled.
  if (auto id = j.find("id"); id != j.end() && !id->is_null()) {
    if (!id->is_string() || id->get_ref<const std::string&>().empty()) {
      return core::Fail("调用编号无效");
    }
    req.id = std::move(id->get_ref<std::string&>());
    if (req.id.size() > kMaxCallIdBytes) {
      return core::Fail(fmt::format("调用编号过长: 上限 {} 字节", kMaxCallIdBytes));
    }
  }
  auto args = j.find("args");
  if (args == j.end() || args->is_null()) {
    req.args = nlohmann::json::array();
  } else {
    // args is passed on unchecked: {"name":"A.B","args":5} decodes here.
    req.args = std::move(*args);
  }
  return req;
}

}  // namespace bridge
