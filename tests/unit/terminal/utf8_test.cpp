/*
 * Checks Utf8IncompleteTail against a table. Each input is paired with the number of trailing
 * bytes that start a character the input leaves unfinished, and a failing row prints its case
 * name.
 */
#include "terminal/utf8.h"

#include <gtest/gtest.h>

namespace terminal {

TEST(Utf8IncompleteTail, Table) {
  struct Case {
    const char* name;
    std::string_view in;
    size_t want;
  };
  const Case cases[] = {
      {"empty", "", 0},
      {"ascii", "abc", 0},
      {"whole 2-byte", "\xc3\xa9", 0},
      {"whole 3-byte", "a\xe4\xb8\xad", 0},
      {"whole 4-byte", "\xf0\x9f\x98\x80", 0},
      {"lead of 2-byte", "a\xc3", 1},
      {"lead of 3-byte", "a\xe4", 1},
      {"3-byte missing one", "a\xe4\xb8", 2},
      {"4-byte missing one", "\xf0\x9f\x98", 3},
      {"4-byte missing two", "x\xf0\x9f", 2},
      {"stray continuation", "a\x80", 0},
      {"invalid lead 0xff", "a\xff", 0},
      {"four continuations", "\x80\x80\x80\x80", 0},
  };
  // EXPECT_EQ rather than ASSERT_EQ, so one wrong count still lets the remaining rows run.
  for (const auto& c : cases) EXPECT_EQ(Utf8IncompleteTail(c.in), c.want) << c.name;
}

}  // namespace terminal
