// The lines an agent's keys end, as the shell's line editor will run them.
#include "mcp/line_rebuild.h"

#include <gtest/gtest.h>

namespace mcp {
namespace {

// known is false when the editor's real text can't be traced from the keys: cursor moves, editing
// shortcuts, history recall, Tab completion or overflow all make it unknown.
TEST(LineRebuild, KeysBecomeTheLinesTheEditorRuns) {
  struct Case {
    const char* name;
    std::string keys;
    std::vector<RebuiltLine> lines;
    PendingLine rest;
  };
  // One byte over kMaxPendingLine: the text is cut at the bound and the line is marked unknown.
  const std::string long_line(kMaxPendingLine + 1, 'a');
  // "\r\n" counts as two line ends, so "b\r\n" yields "b" and then an empty line; a lone ESC stays
  // pending, unknown, until the rest of its sequence arrives.
  const Case cases[] = {
      {"plain line", "ls -l\r", {{"ls -l", true}}, {}},
      {"line feed ends too", "ls\n", {{"ls", true}}, {}},
      {"no line end: kept", "rm -rf /tm", {}, {"rm -rf /tm", true}},
      {"backspaces", "rm -rf /tmp/safe\x7f\x7f\x7f\x08\r", {{"rm -rf /tmp/", true}}, {}},
      {"backspace past the start",
       "\x7f\x7f"
       "ab\r",
       {{"ab", true}},
       {}},
      {"backspace drops a whole character",
       "echo \xE4\xBD\xA0\x7f"
       "x\r",
       {{"echo x", true}},
       {}},
      {"Ctrl+U clears", "echo safe\x15rm -rf ~\r", {{"rm -rf ~", true}}, {}},
      {"Ctrl+C abandons the line", "rm -rf /\x03ls\r", {{"ls", true}}, {}},
      {"two lines and a rest", "a\rb\r\nc", {{"a", true}, {"b", true}, {"", true}}, {"c", true}},
      {"every line end is a line", "\r\n", {{"", true}, {"", true}}, {}},
      {"cursor left", "echo x\x1b[D\x1b[Drm \r", {{"echo xrm ", false}}, {}},
      {"Ctrl+A", "-rf /\x01rm \r", {{"-rf /rm ", false}}, {}},
      {"Ctrl+E", "ls\x05\r", {{"ls", false}}, {}},
      {"Ctrl+W", "echo rm\x17\r", {{"echo rm", false}}, {}},
      {"Ctrl+K", "ls\x0b\r", {{"ls", false}}, {}},
      {"Ctrl+Y", "\x19\r", {{"", false}}, {}},
      {"history recall runs an unknown line", "\x1b[A\r", {{"", false}}, {}},
      {"escape sequences leave no text",
       "ls\x1bOH\x1b[1;5D\x1b"
       "b -l\r",
       {{"ls -l", false}},
       {}},
      {"an escape split across sends", "\x1b", {}, {"", false}},
      {"Tab completes", "rm -rf /t\t\r", {{"rm -rf /t", false}}, {}},
      {"Ctrl+U keeps an unknown line unknown", "x\x01\x15ls\r", {{"ls", false}}, {}},
      {"Ctrl+C resets an unknown line", "x\x01\x03ls\r", {{"ls", true}}, {}},
      {"a line past the bound", long_line + "\r", {{std::string(kMaxPendingLine, 'a'), false}}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PendingLine p;
    // FeedKeys changes p in place and returns only the lines ended in this call; unended keys stay
    // in p.text.
    auto lines = FeedKeys(p, c.keys);
    ASSERT_EQ(lines.size(), c.lines.size());
    for (size_t i = 0; i < lines.size(); ++i) {
      EXPECT_EQ(lines[i].text, c.lines[i].text) << i;
      EXPECT_EQ(lines[i].known, c.lines[i].known) << i;
    }
    EXPECT_EQ(p.text, c.rest.text);
    EXPECT_EQ(p.known, c.rest.known);
  }
}

// The PendingLine carried between calls joins the pieces, so a line typed over three sends is
// rated as one.
TEST(LineRebuild, KeysSentInPiecesMakeOneLine) {
  PendingLine p;
  EXPECT_TRUE(FeedKeys(p, "rm -r").empty());
  EXPECT_TRUE(FeedKeys(p, "f /tmp/x").empty());
  // EndsALine looks only at the keys given, with no pending state, so a caller can tell whether a
  // send finishes a line before feeding it.
  EXPECT_FALSE(EndsALine("f /tmp/x"));
  EXPECT_TRUE(EndsALine("\r"));
  auto lines = FeedKeys(p, "\r");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].text, "rm -rf /tmp/x");
  EXPECT_TRUE(lines[0].known);
}

}  // namespace
}  // namespace mcp
