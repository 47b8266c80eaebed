// Decoding of POST /bridge/call bodies: the bounds on nesting and name length, the texts of
// the rejections, and replies that stay valid UTF-8 whatever the body held.
#include "bridge/call_codec.h"

#include <gtest/gtest.h>

#include <string>

#include "bridge/registry.h"
#include "core/json_bounded.h"
#include "support/strict_utf8.h"

using nlohmann::json;

namespace {

std::string WithArgsNested(size_t depth) {  // the body object adds one level
  return R"({"name":"S.Deep","args":)" + std::string(depth - 1, '[') + std::string(depth - 1, ']') +
         "}";
}

using testing_support::StrictUtf8;

}  // namespace

TEST(DecodeCall, Table) {
  struct Case {
    const char* what;
    std::string body;
    const char* name;   // when accepted
    json args;          // when accepted
    const char* error;  // prefix of the rejection, when refused
  } cases[] = {
      {"ordinary call", R"({"name":"ConnectionBind.ConnectLocal","args":["bash",80,24]})",
       "ConnectionBind.ConnectLocal", json{"bash", 80, 24}, nullptr},
      {"args missing", R"({"name":"VaultBind.IsFirstRun"})", "VaultBind.IsFirstRun", json::array(),
       nullptr},
      {"args null", R"({"name":"VaultBind.IsFirstRun","args":null})", "VaultBind.IsFirstRun",
       json::array(), nullptr},
      {"args not an array are handed on", R"({"name":"S.M","args":{"a":1}})", "S.M", json{{"a", 1}},
       nullptr},
      {"unknown fields are ignored", R"({"x":[1],"name":"S.M","args":[]})", "S.M", json::array(),
       nullptr},
      {"nesting at the bound", WithArgsNested(64), "S.Deep",
       json::parse(std::string(63, '[') + std::string(63, ']')), nullptr},
      {"name at its bound", R"({"name":")" + std::string(128, 'n') + R"("})", nullptr, json(),
       nullptr},
      {"nesting past the bound", WithArgsNested(65), nullptr, json(),
       "请求无法解析: JSON 嵌套过深: 上限 64 层"},
      {"name past its bound", R"({"name":")" + std::string(129, 'n') + R"("})", nullptr, json(),
       "调用名称过长: 上限 128 字节"},
      {"id beside name and args", R"({"name":"S.M","args":[1],"id":"c-1"})", "S.M", json{1},
       nullptr},
      {"id null", R"({"name":"S.M","id":null})", "S.M", json::array(), nullptr},
      {"id not a string", R"({"name":"S.M","id":7})", nullptr, json(), "调用编号无效"},
      {"id empty", R"({"name":"S.M","id":""})", nullptr, json(), "调用编号无效"},
      {"id past its bound", R"({"name":"S.M","id":")" + std::string(129, 'i') + R"("})", nullptr,
       json(), "调用编号过长: 上限 128 字节"},
      {"name missing", R"({"args":[]})", nullptr, json(), "请求缺少调用名称"},
      {"name not a string", R"({"name":7})", nullptr, json(), "请求缺少调用名称"},
      {"body an array", R"(["S.M"])", nullptr, json(), "请求缺少调用名称"},
      {"body a string", R"("S.M")", nullptr, json(), "请求缺少调用名称"},
      {"empty body", "", nullptr, json(), "请求无法解析: "},
      {"truncated body", R"({"name":"S.M","args":[)", nullptr, json(), "请求无法解析: "},
      {"invalid UTF-8 in a string", "{\"name\":\"VaultBind.IsFirstRun\",\"args\":[\"\xff\"]}",
       nullptr, json(), "请求无法解析: "},
      {"invalid UTF-8 in the name", "{\"name\":\"S.\xc0\xaf\"}", nullptr, json(), "请求无法解析: "},
      {"invalid UTF-8 garbage", "\xfe\xff{\x80", nullptr, json(), "请求无法解析: "},
  };
  for (const auto& c : cases) {
    auto r = bridge::DecodeCall(c.body);
    if (!c.error) {
      ASSERT_TRUE(r.has_value()) << c.what << ": " << r.error().Message();
      if (c.name) {
        EXPECT_EQ(r->name, c.name) << c.what;
        EXPECT_EQ(r->args, c.args) << c.what;
      }
      continue;
    }
    ASSERT_FALSE(r.has_value()) << c.what;
    EXPECT_TRUE(r.error().Message().starts_with(c.error)) << c.what << ": " << r.error().Message();
    // The reply the server sends for it is valid UTF-8 and says the same.
    std::string reply = core::DumpJson(json{{"ok", false}, {"error", r.error().Message()}});
    EXPECT_TRUE(StrictUtf8(reply)) << c.what;
    EXPECT_EQ(json::parse(reply)["error"], r.error().Message()) << c.what;
  }
}

TEST(DecodeCall, HundredThousandLevelsAreRefusedQuickly) {
  // 200 KB of brackets: before the bound, copying the parsed value overflowed the stack.
  const std::string body = R"({"name":"VaultBind.IsFirstRun","args":)" + std::string(100000, '[') +
                           std::string(100000, ']') + "}";
  auto r = bridge::DecodeCall(body);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "请求无法解析: JSON 嵌套过深: 上限 64 层");
}

TEST(DecodeCall, DecodedArgumentsReachTheRegistry) {
  // The decoder and the registry meet as the server joins them: what DecodeCall hands on
  // is what the typed handler decodes.
  bridge::Registry reg;
  reg.Add("S.Size", [](std::string s, int cols, int rows) {
    return s + ":" + std::to_string(cols) + "x" + std::to_string(rows);
  });
  reg.Add("S.None", [] { return 1; });
  struct Case {
    std::string body;
    bool ok;
    std::string text;  // result, or the start of the error
  } cases[] = {
      {R"({"name":"S.Size","args":["a",80,24]})", true, "a:80x24"},
      {R"({"name":"S.None"})", true, ""},
      {R"({"name":"S.Size","args":["a",4294967376,24]})", false, "参数 2 无法解析: "},
      {R"({"name":"S.Size","args":["a",80]})", false, "参数个数不符"},
      {R"({"name":"S.Missing"})", false, "未知的调用: S.Missing"},
  };
  for (const auto& c : cases) {
    auto call = bridge::DecodeCall(c.body);
    ASSERT_TRUE(call.has_value()) << c.body;
    auto r = reg.Call(call->name, call->args);
    ASSERT_EQ(r.has_value(), c.ok) << c.body;
    if (c.ok && !c.text.empty()) {
      EXPECT_EQ(*r, c.text) << c.body;
    } else if (!c.ok) {
      EXPECT_TRUE(r.error().Message().starts_with(c.text)) << r.error().Message();
    }
  }
}
