// The records agents see: schemas derived from one description, arguments checked by it, and
// the small texts the tools build.
#include "mcp/records.h"

#include <gtest/gtest.h>

#include "mcp/tools.h"

namespace mcp {
namespace {

using nlohmann::json;

// The schema of a record is closed at every level: unknown fields are refused, and a record with
// no required fields has no "required" key at all rather than an empty list.
TEST(Records, SchemaAcceptsOnlyItsOwnFieldsAndMarksTheRequired) {
  json s = SchemaOf(records::ExecIn());
  EXPECT_EQ(s["type"], "object");
  EXPECT_EQ(s["additionalProperties"], false);
  EXPECT_EQ(s["required"], json::array({"sessionId", "command"}));
  EXPECT_EQ(s["properties"]["timeoutSec"]["type"], "integer");
  json list = SchemaOf(records::ListHostsOut())["properties"]["hosts"];
  // A list field may be null as well as an array; the validation cases below accept "hosts":null.
  EXPECT_EQ(list["type"], json::array({"null", "array"}));
  EXPECT_EQ(list["items"]["additionalProperties"], false);
  EXPECT_EQ(list["items"]["properties"]["tags"]["items"]["type"], "string");
  json empty = SchemaOf(records::Empty());
  EXPECT_FALSE(empty.contains("required"));
  EXPECT_TRUE(empty["properties"].empty());
}

TEST(Records, ArgumentsAreCheckedAgainstTheRecord) {
  struct Case {
    const RecordDef* rec;
    const char* args;
    const char* error;  // empty: valid
  };
  // Whole-valued numbers such as 30.0 and 1e300 pass as integers and 1.5 does not; each error text
  // must match exactly, including the "invalid arguments: " prefix.
  const Case cases[] = {
      {&records::ExecIn(), R"({"sessionId":"s","command":"ls"})", ""},
      {&records::ExecIn(), R"({"sessionId":"s","command":"ls","timeoutSec":30.0})", ""},
      {&records::ExecIn(), R"({"sessionId":"s","command":"ls","timeoutSec":1e300})", ""},
      {&records::ExecIn(), R"({"sessionId":"s","command":"ls","timeoutSec":1.5})",
       "invalid arguments: \"timeoutSec\" must be an integer"},
      {&records::ExecIn(), R"({"sessionId":"s"})",
       "invalid arguments: missing required property \"command\""},
      {&records::ExecIn(), R"({"sessionId":"s","command":"ls","x":1})",
       "invalid arguments: unexpected property \"x\""},
      {&records::ExecIn(), R"({"sessionId":7,"command":"ls"})",
       "invalid arguments: \"sessionId\" must be a string"},
      {&records::ExecIn(), R"([1])", "invalid arguments: expected an object"},
      {&records::Empty(), R"({})", ""},
      {&records::Empty(), R"({"a":1})", "invalid arguments: unexpected property \"a\""},
      {&records::ListHostsOut(), R"({"hosts":null})", ""},
      {&records::ListHostsOut(),
       R"({"hosts":[{"hostId":"h","name":"n","address":"a","port":22,"username":"u","type":"ssh","groupId":"","tags":null,"remark":""}]})",
       ""},
      {&records::ListHostsOut(),
       R"({"hosts":[{"hostId":"h","name":"n","address":"a","port":22,"username":"u","type":"ssh","groupId":"","tags":[1],"remark":""}]})",
       "invalid arguments: \"tags\" must be an array of strings"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    auto st = Validate(*c.rec, json::parse(c.args));
    // An empty expected error marks a case that must validate.
    if (std::string(c.error).empty()) {
      EXPECT_TRUE(st) << st.error().Message();
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().Message(), c.error);
    }
  }
}

TEST(Records, KeyPreviewAndQuote) {
  // Control characters show as escapes, and input longer than 40 bytes is cut to 40 and marked.
  // Thirty-nine letters plus a three-byte character keep only the letters, so the cut never splits
  // a character. Exactly 40 letters stay whole and unmarked.
  const std::pair<std::string, std::string> previews[] = {
      {"\r", "\\r"},
      {"ls -la\n", "ls -la\\n"},
      {std::string(99, 'a') + "\r", std::string(40, 'a') + "\xE2\x80\xA6"},
      {std::string(39, 'a') + "\xE4\xBD\xA0", std::string(39, 'a') + "\xE2\x80\xA6"},
      {std::string(40, 'a'), std::string(40, 'a')},
  };
  for (const auto& [in, want] : previews) EXPECT_EQ(KeyPreview(in), want);
  // Quote wraps the text in double quotes and escapes quote, backslash and newline; an empty text
  // gives two quotes.
  EXPECT_EQ(Quote(""), "\"\"");
  EXPECT_EQ(Quote("a\"b\\c\n"), "\"a\\\"b\\\\c\\n\"");
}

}  // namespace
}  // namespace mcp
