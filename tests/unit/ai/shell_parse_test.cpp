// The shell reader and the rating behind it, without RE2: only the reader's and the rating's
// own sources are linked, so these run wherever the standard library does.
#include "ai/shell_parse.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "ai/shell_rate.h"

namespace ai::shell {
namespace {

// Each simple command as "word word …", nested ones included, sorted.
std::vector<std::string> Commands(std::string_view text) {
  Script s = Parse(text);
  EXPECT_TRUE(s.ok) << text << ": " << s.error;
  std::vector<std::string> out;
  for (const Command& c : s.commands) {
    std::string line;
    for (const Word& w : c.words) line += (line.empty() ? "" : " ") + w.value;
    out.push_back(line);
  }
  std::sort(out.begin(), out.end());
  return out;
}

TEST(ShellParse, WordsAsTheShellReadsThem) {
  const std::pair<const char*, std::vector<std::string>> cases[] = {
      {"r''m -rf /tmp/x", {"rm -rf /tmp/x"}},
      {"\\rm \"-rf\" '/tmp/x'", {"rm -rf /tmp/x"}},
      {"$'\\162\\155' $'\\x2d'rf $'\\u002ftmp'", {"rm -rf /tmp"}},
      {"r\\\nm -rf x", {"rm -rf x"}},
      {"echo a # rm -rf x", {"echo a"}},
      {"a && b || c; d & e | f\ng", {"a", "b", "c", "d", "e", "f", "g"}},
      {"echo $(rm -rf x)", {"rm -rf x", "echo $(rm -rf x)"}},
      {"echo `rm \\`id\\``", {"id", "rm $(id)", "echo $(rm $(id))"}},
      {"echo \"$(a \"$(b)\")\"", {"b", "a $(b)", "echo $(a $(b))"}},
      {"cat <<EOF\n$(rm x)\nEOF\nls", {"cat", "rm x", "ls"}},
      {"cat <<'EOF'\n$(rm x)\nEOF\nls", {"cat", "ls"}},
      {"cat <<-EOF\n\t`rm y`\n\tEOF\n", {"cat", "rm y"}},
      {"cat <<<\"$(id)\"", {"id", "cat"}},
      {"diff <(ls a) >(sort)", {"ls a", "sort", "diff <(ls a) >(sort)"}},
      {"if a; then b; elif c; then d; else e; fi", {"a", "b", "c", "d", "e"}},
      {"for f in $(ls); do rm $f; done", {"ls", "rm $f"}},
      {"for ((i=0; i<3; i++)); do echo $i; done", {"echo $i"}},
      {"while read l; do echo $l; done < f", {"read l", "echo $l", ""}},
      {"until false; do x; done", {"false", "x"}},
      {"case $x in a|b) rm y;; (*) ls;; esac", {"rm y", "ls"}},
      {"f() { rm z; }; f", {"", "rm z", "f"}},
      {"function g { rm z; }", {"rm z"}},
      {"( cd /; rm a ) && { rm b; }", {"cd /", "rm a", "rm b"}},
      {"x=1 y=$(id) env", {"id", "env"}},
      {"a=(1 2 3); echo ${a[0]}", {"", "echo ${a[0]}"}},
      {"[[ -f a && $b =~ ^(x|y)$ ]] && rm c", {"[[ -f a $b =~ ^ x y $ ]]", "rm c"}},
      {"(( i++ )) && rm d", {"rm d"}},
      {"echo $(( $(id -u) + 1 ))", {"id -u", "echo $(( $(id -u) + 1 ))"}},
      {"echo ${x:-$(rm e)}", {"rm e", "echo ${x:-$(rm e)}"}},
      {"ls @(a|b) !(c)", {"ls @(a|b) !(c)"}},
      {"2>/dev/null >>log cmd 3<&0", {"cmd"}},
      {"time ! a | b |& c", {"time ! a", "b", "c"}},
  };
  for (const auto& [text, want] : cases) {
    std::vector<std::string> sorted = want;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(Commands(text), sorted) << text;
  }
}

TEST(ShellParse, PipesRedirectionsAndHereDocuments) {
  Script s = Parse("a | b 2>&1 | c > out\nd <<X 5<in <<<s\nbody $x\nX\n");
  ASSERT_TRUE(s.ok) << s.error;
  ASSERT_EQ(s.commands.size(), 4u);
  EXPECT_FALSE(s.commands[0].stdin_piped);
  EXPECT_TRUE(s.commands[0].stdout_piped);
  EXPECT_TRUE(s.commands[1].stdin_piped);
  EXPECT_TRUE(s.commands[2].stdin_piped);
  EXPECT_FALSE(s.commands[2].stdout_piped);
  EXPECT_EQ(s.commands[1].redirs[0].kind, RedirKind::kDup);
  EXPECT_EQ(s.commands[2].redirs[0].kind, RedirKind::kOut);
  EXPECT_EQ(s.commands[2].redirs[0].target.value, "out");
  const Command& d = s.commands[3];
  ASSERT_EQ(d.redirs.size(), 3u);
  EXPECT_EQ(d.redirs[0].kind, RedirKind::kHereDoc);
  EXPECT_EQ(d.redirs[0].body, "body $x\n");
  EXPECT_TRUE(d.redirs[0].body_expands);
  EXPECT_EQ(d.redirs[1].fd, 5);
  EXPECT_EQ(d.redirs[2].kind, RedirKind::kHereString);
  EXPECT_FALSE(d.stdin_piped);
}

TEST(ShellParse, MarksExpansionsGlobsAndRespelling) {
  Script s = Parse("$CMD \"$(x)\" '*' * ~/a r''m");
  ASSERT_TRUE(s.ok);
  const auto& w = s.commands.front().words;
  ASSERT_EQ(w.size(), 6u);
  EXPECT_TRUE(w[0].HasExpansion());
  EXPECT_TRUE(w[1].HasExpansion());
  EXPECT_FALSE(w[2].HasGlob());
  EXPECT_TRUE(w[3].HasGlob());
  EXPECT_EQ(w[4].value, "~/a");
  EXPECT_TRUE(w[5].respelled);
  EXPECT_FALSE(Parse("ls -l").respelled_command);
  EXPECT_TRUE(Parse("l\\s").respelled_command);
  EXPECT_TRUE(Parse("{ls,-l}").respelled_command);
  EXPECT_EQ(Parse("{rm,-rf,x}").normalized, "rm -rf x");
  EXPECT_EQ(Parse("r''m  -rf   'a b'").normalized, "rm -rf 'a b'");
}

TEST(ShellParse, BraceExpansion) {
  const std::pair<const char*, std::vector<std::string>> cases[] = {
      {"a{b,c}d", {"abd", "acd"}},
      {"{1..3}", {"1", "2", "3"}},
      {"{c..a}", {"c", "b", "a"}},
      {"{0..6..3}", {"0", "3", "6"}},
      {"{a,b}{1,2}", {"a1", "a2", "b1", "b2"}},
      {"{a,{b,c}}", {"a", "b", "c"}},
      {"{a}", {"{a}"}},
      {"{}", {"{}"}},
      {"x{", {"x{"}},
  };
  for (const auto& [text, want] : cases) {
    Script s = Parse(text);
    ASSERT_TRUE(s.ok) << text;
    std::vector<Word> out;
    EXPECT_TRUE(ExpandBraces(s.commands.back().words[0], out)) << text;
    std::vector<std::string> got;
    for (const Word& w : out) got.push_back(w.value);
    EXPECT_EQ(got, want) << text;
  }
  // Quoted braces stay; an expansion past the bound is refused and the word kept.
  std::vector<Word> out;
  Script q = Parse("'{a,b}'");
  EXPECT_TRUE(ExpandBraces(q.commands[0].words[0], out));
  EXPECT_EQ(out.size(), 1u);
  out.clear();
  Script big = Parse("{a,b}{a,b}{a,b}{a,b}{a,b}{a,b}{a,b}");
  EXPECT_FALSE(ExpandBraces(big.commands[0].words[0], out, 64));
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].value, "{a,b}{a,b}{a,b}{a,b}{a,b}{a,b}{a,b}");
}

TEST(ShellParse, GlobMatch) {
  const std::tuple<const char*, const char*, bool> cases[] = {
      {"r[m]", "rm", true},         {"su*o", "sudo", true}, {"?m", "rm", true},
      {"r[!m]", "rm", false},       {"[a-z]m", "rm", true}, {"*", "", true},
      {"[[:alpha:]]m", "rm", true}, {"a[", "a[", true},     {"*.pem", "k.pem", true},
      {"id_*", "id_rsa.pub", true}, {"s*do", "su", false},  {"**x", "ax", true},
  };
  for (const auto& [p, s, want] : cases) EXPECT_EQ(GlobMatch(p, s), want) << p << " " << s;
}

std::string Repeat(std::string_view s, size_t n) {
  std::string out;
  out.reserve(s.size() * n);
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

// Input no shell would take, or past the reader's bounds: a failed reading (rated high), never
// a crash, never unbounded recursion.
TEST(ShellParse, BadInputFailsCleanly) {
  const std::pair<const char*, std::string> failing[] = {
      {"unterminated single quote", "echo 'abc"},
      {"unterminated double quote", "echo \"abc"},
      {"unterminated $'", "echo $'abc"},
      {"unterminated backquote", "echo `abc"},
      {"unterminated $(", "echo $(abc"},
      {"unterminated ${", "echo ${abc"},
      {"unterminated here-document", "cat <<EOF\nabc\n"},
      {"here-document at the end", "cat <<EOF"},
      {"NUL byte", std::string("ls\0rm -rf x", 11)},
      {"missing fi", "if a; then b"},
      {"stray operator", "| ls"},
      {"stray closer", "ls )"},
      {"longer than 1 MiB", std::string((size_t{1} << 20) + 1, 'a')},
      {"$( nested 10,000 deep", Repeat("$(", 10000) + "ls" + Repeat(")", 10000)},
      {"( nested 10,000 deep", Repeat("( ", 10000) + "ls" + Repeat(" )", 10000)},
      {"{ nested 10,000 deep", Repeat("{ ", 10000) + "ls" + Repeat("; }", 10000)},
      {"if nested 10,000 deep", Repeat("if a; then ", 10000) + "b" + Repeat("; fi", 10000)},
      {"${ nested 10,000 deep", Repeat("${x:-", 10000) + Repeat("}", 10000)},
      {"$(( nested 10,000 deep", Repeat("$((", 10000) + "1" + Repeat("))", 10000)},
      {"backquotes nested", "echo " + Repeat("`", 9999)},
  };
  for (const auto& [name, text] : failing) {
    Script s = Parse(text);
    EXPECT_FALSE(s.ok) << name;
    EXPECT_FALSE(s.error.empty()) << name;
    ShellRating r = RateShellCommand(text);
    EXPECT_GE(static_cast<int>(r.level), static_cast<int>(RiskLevel::kHigh)) << name;
  }
  Budget few;
  few.limits.max_tokens = 1000;
  EXPECT_FALSE(Parse(Repeat("a ", 1001), few).ok);

  // Large but well-formed: read in full, rated (bench_risk prints the time of both).
  const std::string pipeline = Repeat("cat | ", 100000) + "cat";
  Script s = Parse(pipeline);
  EXPECT_TRUE(s.ok) << s.error;
  EXPECT_EQ(s.commands.size(), 100001u);
  EXPECT_LT(static_cast<int>(RateShellCommand(Repeat("cat | ", 10000) + "cat").level),
            static_cast<int>(RiskLevel::kHigh));
  const std::pair<const char*, std::string> passing[] = {
      {"1 MiB", "echo '" + std::string((size_t{1} << 20) - 8, 'x') + "'"},
      {"invalid UTF-8", "ls \xff\xfe\xc0\x80 /tmp"},
      {"long here-document", "cat <<E\n" + Repeat("line\n", 10000) + "E\n"},
  };
  for (const auto& [name, text] : passing) {
    Script p = Parse(text);
    EXPECT_TRUE(p.ok) << name << ": " << p.error;
  }
}

// The rating's own checks on what the reader found (the full table of cases is in
// shell_gate_test.cpp, through ClassifyCommand).
TEST(RateShellCommand, SeesThroughAndKeepsEverydayCommandsQuiet) {
  using enum RiskLevel;
  const std::pair<const char*, RiskLevel> cases[] = {
      {"r''m -rf /tmp/x", kHigh},
      {"sudo -u root env A=1 nice -n 5 timeout 10 rm -f /tmp/x", kHigh},
      {"sh -c 'echo; r\"\"m /tmp/x'", kHigh},
      {"find /tmp -exec rm {} \\;", kHigh},
      {"kill -9 -1", kCritical},
      {"echo x | sh", kHigh},
      {"cat <<'E' | ssh h\nrm -rf /tmp/x\nE", kHigh},
      {"ls -la | grep x", kSafe},
      {"for f in *.log; do wc -l \"$f\"; done", kSafe},
      {"git log --oneline | head", kSafe},
  };
  for (const auto& [text, want] : cases) {
    EXPECT_EQ(static_cast<int>(RateShellCommand(text).level), static_cast<int>(want)) << text;
  }
  EXPECT_EQ(RateShellCommand("r''m x").normalized, "rm x");
  EXPECT_EQ(RateShellCommand("rm x").normalized, "");
  EXPECT_EQ(RateShellCommand("echo 'unterminated").reason, kParseFailureReason);
}

TEST(RateShellCommand, ProtectedDataDirIsCritical) {
  SetProtectedDataDir("/srv/velmora-data");
  using enum RiskLevel;
  const std::pair<const char*, RiskLevel> cases[] = {
      {"ls /srv/velmora-data", kCritical},
      {"sqlite3 /srv/velmora-data/velmora.db 'select 1'", kCritical},
      {"cat /srv/velmora-*/velmora.db", kCritical},
      {"rm -rf /srv", kCritical},
      {"cd /srv && rm -rf velmora-data", kCritical},
      {"echo x > /srv/velmora-data/policy", kCritical},
      {"ls /srv", kSafe},
      {"ls /srv/other", kSafe},
  };
  for (const auto& [text, want] : cases) {
    EXPECT_EQ(static_cast<int>(RateShellCommand(text).level), static_cast<int>(want)) << text;
  }
  SetProtectedDataDir("");
  EXPECT_EQ(static_cast<int>(RateShellCommand("ls /srv/velmora-data").level),
            static_cast<int>(kSafe));
}

}  // namespace
}  // namespace ai::shell
