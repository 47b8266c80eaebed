// What a host's `tmux list-sessions` answer becomes: the sessions a dropped pane may go back to.
#include "connection/tmux.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace connection {
namespace {

// Holds the expected fields of one session, which the loop below compares one at a time.
struct Want {
  std::string name;
  bool attached;
  int64_t activity;
};

TEST(ParseTmuxSessions, Table) {
  struct Case {
    const char* what;
    std::string text;
    std::vector<Want> want;
  };
  // Each line reads as attached count, activity time and name, where a nonzero first field such as
  // 1 or 2 marks the session attached. The name is everything after the second space, with the
  // line end (CR included) removed. Non-numeric or negative fields, a doubled or leading space,
  // and a missing or empty name all drop the line.
  const Case cases[] = {
      {"nothing (no tmux, no server)", "", {}},
      {"detached and attached sessions, in order",
       "0 1765900000 work\n2 1765900100 logs\n",
       {{"work", false, 1765900000}, {"logs", true, 1765900100}}},
      {"a name with spaces and quotes is kept whole", "0 5 my 'db' shell\r\n",
       {{"my 'db' shell", false, 5}}},
      {"no final line feed", "1 7 last", {{"last", true, 7}}},
      {"malformed lines are left out",
       "x 1 a\n0 y b\n0 1\n0  1 c\n-1 1 d\n 0 1 e\n0 1 \n\n0 9 ok\n",
       {{"ok", false, 9}}},
      {"a name with a control character is left out", "0 1 evil\x1b]0;x\x07\n0 2 fine\n",
       {{"fine", false, 2}}},
      {"a name past the limit is left out",
       "0 1 " + std::string(kMaxTmuxNameBytes + 1, 'n') + "\n0 2 " +
           std::string(kMaxTmuxNameBytes, 'm') + "\n",
       {{std::string(kMaxTmuxNameBytes, 'm'), false, 2}}},
  };
  // The size is asserted first, so a case with too few sessions stops before the loop indexes past
  // the shorter list.
  for (const auto& c : cases) {
    auto got = ParseTmuxSessions(c.text);
    ASSERT_EQ(got.size(), c.want.size()) << c.what;
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].name, c.want[i].name) << c.what;
      EXPECT_EQ(got[i].attached, c.want[i].attached) << c.what;
      EXPECT_EQ(got[i].activity, c.want[i].activity) << c.what;
    }
  }
}

TEST(ParseTmuxSessions, AFloodIsCutAtTheBounds) {
  std::string many;
  for (int i = 0; i < 1000; ++i) many += "0 1 s" + std::to_string(i) + "\n";
  // A thousand well-formed lines yield exactly kMaxTmuxSessions sessions, so the bound cuts the
  // list off rather than rejecting all of it.
  EXPECT_EQ(ParseTmuxSessions(many).size(), kMaxTmuxSessions);
  // One endless line: nothing past the byte bound is read, and nothing parses.
  std::string endless = "0 1 " + std::string(4 * kMaxTmuxListBytes, 'x');
  EXPECT_TRUE(ParseTmuxSessions(endless).empty());
}

}  // namespace
}  // namespace connection
