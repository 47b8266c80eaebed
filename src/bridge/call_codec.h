#pragma once
// The body of POST /bridge/call: {"name":"Service.Method","args":[...]}, decoded with the
// bounds every outside input has (nesting, name length). The arguments are handed on as they
// are; the registry checks that they form an array of the right count and types.
#include <cstddef>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "core/error.h"

namespace bridge {

inline constexpr size_t kMaxCallNameBytes = 128;

struct CallRequest {
  std::string name;
  nlohmann::json args;  // missing or null -> empty array
};

// Rejections: "请求无法解析: <parser's text>", "请求缺少调用名称", "调用名称过长: 上限 128 字节".
core::Result<CallRequest> DecodeCall(std::string_view body);

}  // namespace bridge
