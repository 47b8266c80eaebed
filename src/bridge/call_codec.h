#pragma once
// The body of POST /bridge/call: {"name":"Service.Method","args":[...]} and, for a call the page
// may want to cancel, "id" (a text of its choosing, unique among its running calls), decoded with
// the bounds every outside input has (nesting, name and id length). The arguments are handed on as
// they are; the registry checks that they form an array of the right count and types.
#include <cstddef>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "core/error.h"

namespace bridge {

inline constexpr size_t kMaxCallNameBytes = 128;
inline constexpr size_t kMaxCallIdBytes = 128;

struct CallRequest {
  std::string name;
  nlohmann::json args;  // missing or null -> empty array
  std::string id;       // missing or null -> empty: the call cannot be cancelled by id
};

// Rejections: "请求无法解析: <parser's text>", "请求缺少调用名称", "调用名称过长: 上限 128 字节",
// "调用编号无效" (an id that is not a non-empty text), "调用编号过长: 上限 128 字节".
core::Result<CallRequest> DecodeCall(std::string_view body);

}  // namespace bridge
