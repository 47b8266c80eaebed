/*
 * Checks stripAnsi against a table. CSI sequences, OSC strings ended by BEL or ESC backslash, and
 * two-byte escapes are removed, and an unterminated sequence drops everything after it. Plain
 * text, other control bytes, UTF-8 and a lone trailing ESC pass through unchanged.
 */
#include "connection/strip_ansi.h"

#include <gtest/gtest.h>

namespace connection {

TEST(StripAnsi, Table) {
  struct Case {
    const char* name;
    std::string_view in;
    std::string_view want;
  };
  const Case cases[] = {
      {"plain", "hello", "hello"},
      {"colour around a word", "\x1b[31mred\x1b[0m", "red"},
      {"csi with parameters", "a\x1b[1;32;40mb", "ab"},
      {"cursor movement", "x\x1b[2Ky\x1b[10;5Hz", "xyz"},
      {"unterminated csi drops the rest", "keep\x1b[12;3", "keep"},
      {"osc ended by bel", "\x1b]0;title\x07prompt$ ", "prompt$ "},
      {"osc ended by st", "\x1b]2;t\x1b\\after", "after"},
      {"unterminated osc drops the rest", "a\x1b]0;never", "a"},
      {"two-byte escape", "a\x1b" "=b\x1b(c", "abc"},
      {"lone esc at the end is kept", "end\x1b", "end\x1b"},
      {"control bytes are kept", "a\r\nb\tc\x07", "a\r\nb\tc\x07"},
      {"utf8 untouched", "\xe4\xb8\xad\x1b[0m\xe6\x96\x87", "\xe4\xb8\xad\xe6\x96\x87"},
      {"empty", "", ""},
  };
  // Each failure is tagged with its case name, which is the only way to tell which row of the
  // table failed.
  for (const auto& c : cases) EXPECT_EQ(stripAnsi(c.in), c.want) << c.name;
}

}  // namespace connection
