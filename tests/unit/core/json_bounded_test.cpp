// Bounded JSON parsing, dumps that never throw, and the UTF-8 helpers.
#include "core/json_bounded.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "support/strict_utf8.h"

using nlohmann::json;

namespace {

std::string Nested(size_t depth, char open = '[', char close = ']') {
  return std::string(depth, open) + std::string(depth, close);
}

using testing_support::StrictUtf8;

}  // namespace

TEST(ParseJson, NestingBound) {
  struct Case {
    const char* name;
    std::string text;
    bool ok;
  } cases[] = {
      {"arrays at the bound", Nested(64), true},
      {"arrays past the bound", Nested(65), false},
      {"objects at the bound",
       [] {
         std::string s;
         for (int i = 0; i < 63; ++i) s += "{\"a\":";
         return s + "{}" + std::string(63, '}');
       }(),
       true},
      {"objects past the bound",
       [] {
         std::string s;
         for (int i = 0; i < 64; ++i) s += "{\"a\":";
         return s + "{}" + std::string(64, '}');
       }(),
       false},
      {"mixed past the bound", "{\"x\":" + Nested(64) + "}", false},
      {"siblings do not add up", "[" + std::string(100, ' ') + Nested(63) + "," + Nested(63) + "]",
       true},
      {"brackets inside strings do not count", "[\"" + std::string(1000, '[') + "\"]", true},
      {"escaped quote keeps the string open", "[\"\\\"" + std::string(100, '[') + "\"]", true},
      {"escaped backslash closes the string", "[\"\\\\\"," + Nested(64) + "]", false},
      {"unbalanced closers do not lower the count", "]]]]" + Nested(65), false},
      {"deep but broken input is refused for depth", std::string(100000, '['), false},
  };
  for (const auto& c : cases) {
    auto r = core::ParseJson(c.text);
    if (c.ok) {
      EXPECT_TRUE(r.has_value()) << c.name << ": " << (r ? "" : r.error().Message());
    } else {
      ASSERT_FALSE(r.has_value()) << c.name;
      EXPECT_EQ(r.error().Message(), "JSON 嵌套过深: 上限 64 层") << c.name;
    }
  }
  // A smaller bound is honoured and named.
  EXPECT_TRUE(core::ParseJson(Nested(3), 3).has_value());
  auto r = core::ParseJson(Nested(4), 3);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "JSON 嵌套过深: 上限 3 层");
}

TEST(ParseJson, HugeNestingIsRefusedWithoutBuildingIt) {
  // 100,000 levels (200 KB) would overflow the stack in a recursive copy once built.
  auto r = core::ParseJson(Nested(100000));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "JSON 嵌套过深: 上限 64 层");
  r = core::ParseJson(Nested(100000, '{', '}'));
  ASSERT_FALSE(r.has_value());
}

TEST(ParseJson, ParseErrorsAreValidUtf8) {
  struct Case {
    const char* name;
    std::string text;
  } cases[] = {
      {"invalid byte in a string", "{\"name\":\"VaultBind.IsFirstRun\",\"args\":[\"\xff\"]}"},
      {"invalid byte outside strings", "[1,\xfe\xff]"},
      {"truncated character", "[\"\xe4\xb8"},
      {"lone surrogate escape", "[\"\\ud800\"]"},
      {"overlong encoding", "[\"\xc0\xaf\"]"},
      {"garbage", "\x80\x81\x82"},
      {"empty", ""},
      {"trailing text", "[1] x"},
      {"number overflow", "[1e400]"},
  };
  for (const auto& c : cases) {
    auto r = core::ParseJson(c.text);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_FALSE(r.error().Message().empty()) << c.name;
    EXPECT_TRUE(StrictUtf8(r.error().Message())) << c.name << ": " << r.error().Message();
  }
}

TEST(ParseJson, ParseErrorsAreShortWhateverTheBody) {
  // nlohmann quotes the whole token it was reading: here a 1 MB string.
  const std::string body = "[\"" + std::string(1 << 20, 'x') + "中\xff\"]";
  auto r = core::ParseJson(body);
  ASSERT_FALSE(r.has_value());
  EXPECT_LE(r.error().Message().size(), 400u);
  EXPECT_TRUE(StrictUtf8(r.error().Message()));
  EXPECT_NE(r.error().Message().find("parse error"), std::string::npos) << r.error().Message();
}

TEST(ParseJson, AcceptsOrdinaryDocuments) {
  auto r =
      core::ParseJson(R"({"name":"中文","n":[1,-2,3.5,18446744073709551615],"e":"\ud83d\ude00"})");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ((*r)["name"], "中文");
  EXPECT_EQ((*r)["n"][3].get<uint64_t>(), 18446744073709551615ull);
  EXPECT_EQ((*r)["e"], "\xf0\x9f\x98\x80");
}

// After the value only white space may follow: a NUL byte used to end the text early.
TEST(ParseJson, NothingButWhiteSpaceAfterTheValue) {
  using namespace std::string_literals;
  struct Case {
    const char* what;
    std::string text;
    bool ok;
  } cases[] = {
      {"white space after", "{\"a\":1} \t\r\n", true},
      {"NUL and garbage after", "{\"a\":1}\0garbage"s, false},
      {"NUL alone after", "[1]\0"s, false},
      {"NUL before the value", "\0[1]"s, false},
      {"NUL inside a string", "[\"a\0b\"]"s, false},
      {"a second value", "{} {}", false},
      {"a word after", "1 x", false},
  };
  for (const auto& c : cases) {
    auto r = core::ParseJson(c.text);
    EXPECT_EQ(r.has_value(), c.ok) << c.what;
  }
}

TEST(DumpJson, ReplacesInvalidUtf8InsteadOfThrowing) {
  json j = {{"error", std::string("bad \xff byte \xe4\xb8")}, {"ok", false}};
  std::string text;
  ASSERT_NO_THROW(text = core::DumpJson(j));
  EXPECT_TRUE(StrictUtf8(text));
  EXPECT_NE(text.find("\xef\xbf\xbd"), std::string::npos);
  EXPECT_EQ(core::DumpJson(json{{"a", "中文"}}), "{\"a\":\"中文\"}");
}

TEST(DumpJson, WritesWhatNlohmannWrites) {
  const json cases[] = {
      nullptr,
      true,
      json::object(),
      json::array(),
      "",
      "plain text",
      std::string("nul\0inside", 11),
      "quote \" backslash \\ tab \t newline \n bell \x07 del \x7f",
      "中文 é 😀",
      std::string("bad \xff byte \xe4\xb8"),
      -9223372036854775807LL - 1,
      18446744073709551615ULL,
      0,
      -1,
      1.5,
      -0.0,
      1e300,
      0.1,
      {{"b", 1}, {"a", {1, "x", nullptr, false, 2.25}}, {"key \"q\"", {{"nested", json::array()}}}},
      json::binary({1, 2, 3}),
  };
  for (const json& j : cases) {
    EXPECT_EQ(core::DumpJson(j), j.dump(-1, ' ', false, json::error_handler_t::replace))
        << j.dump(-1, ' ', true, json::error_handler_t::replace);
  }
}

TEST(Utf8Sanitize, Table) {
  const std::string r = "\xef\xbf\xbd";  // U+FFFD
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  } cases[] = {
      {"empty", "", ""},
      {"ascii and NUL", std::string("a\0b", 3), std::string("a\0b", 3)},
      {"valid mix", "é中😀", "é中😀"},
      {"lone invalid byte",
       "a\xff"
       "b",
       "a" + r + "b"},
      {"stray continuation", "\x80", r},
      {"truncated 3-byte at end", "a\xe4\xb8", "a" + r},
      {"truncated 3-byte then ascii", "\xe4\xb8x", r + "x"},
      {"truncated 4-byte", "\xf0\x9f\x98", r},
      {"overlong 2-byte", "\xc0\xaf", r + r},
      {"overlong 3-byte", "\xe0\x80\xaf", r + r + r},
      {"surrogate", "\xed\xa0\x80", r + r + r},
      {"above U+10FFFF", "\xf4\x90\x80\x80", r + r + r + r},
      {"largest code point", "\xf4\x8f\xbf\xbf", "\xf4\x8f\xbf\xbf"},
      {"lead then lead", "\xe4\xe4\xb8\xad", r + "中"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(core::Utf8Sanitize(c.in), c.want) << c.name;
    EXPECT_TRUE(StrictUtf8(core::Utf8Sanitize(c.in))) << c.name;
  }
}

TEST(Utf8CutPrefix, Table) {
  struct Case {
    const char* name;
    std::string in;
    size_t max;
    std::string want;
  } cases[] = {
      {"shorter than the bound", "abc", 10, "abc"},
      {"exactly the bound", "abc", 3, "abc"},
      {"ascii cut", "abcdef", 4, "abcd"},
      {"zero", "中", 0, ""},
      {"before a whole character", "ab中", 2, "ab"},
      {"inside a 3-byte character", "ab中", 3, "ab"},
      {"inside a 3-byte character, later", "ab中", 4, "ab"},
      {"inside a 4-byte character", "a😀b", 4, "a"},
      {"after a 4-byte character", "a😀b", 5, "a😀"},
      {"inside a 2-byte character", "é", 1, ""},
      {"stray continuations are no character", "a\x80\x80\x80\x80", 3, "a\x80\x80"},
      {"truncated lead before the cut",
       "a\xe4"
       "bc",
       2, "a\xe4"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(core::Utf8CutPrefix(c.in, c.max), c.want) << c.name;
  }
}
