// The readers of the remote metrics script's output, as tables of outputs and figures.
#include "monitor/parsers.h"

#include <gtest/gtest.h>

#include <random>

#include "monitor/ssh_collector.h"

using namespace monitor;

// Each case parses two /proc/stat "cpu" lines and expects CpuUsage of the pair as a percentage.
// For "half busy", the total of the first seven counters grows from 1000 to 1200, a rise of 200,
// and idle plus iowait grows from 800 to 900, a rise of 100, so the busy share is 100 of 200 = 50.
TEST(MetricsParsers, ProcStatPairs) {
  struct Case {
    const char* label;
    const char* first;
    const char* second;
    // The expected percentage stays within 0 to 100 in every row and is compared exactly with
    // EXPECT_DOUBLE_EQ.
    double usage;
  } cases[] = {
      {"half busy", "cpu 100 0 100 800 0 0 0", "cpu 150 0 150 900 0 0 0", 50},
      {"identical samples", "cpu 1 2 3 4 5 6 7 8 9", "cpu 1 2 3 4 5 6 7 8 9", 0},
      {"iowait counts as idle", "cpu 0 0 0 0 0 0 0", "cpu 10 0 0 50 40 0 0", 10},
      {"all busy", "cpu  10 0 0 100 0 0 0 0 0 0", "cpu  110 0 0 100 0 0 0 0 0 0", 100},
      {"only seven fields is not a cpu line", "cpu 1 1 1 1 1 1", "cpu 9 9 9 9 9 9", 0},
      {"a per-core line does not count", "cpu0 0 0 0 0 0 0 0", "cpu0 10 0 0 0 0 0 0", 0},
      {"idle grows faster than total: never negative", "cpu 0 0 0 0 0 0 0", "cpu 0 0 0 10 0 0 -5",
       0},
      {"unreadable numbers count 0", "cpu x 0 0 0 0 0 0", "cpu 10 y 0 10 0 0 0", 50},
      {"counters going back give 0", "cpu 100 0 0 100 0 0 0", "cpu 10 0 0 10 0 0 0", 0},
      {"idle going back while total grows: never over 100", "cpu 0 0 0 100 0 0 0",
       "cpu 300 0 0 0 0 0 0", 100},
  };
  for (const auto& c : cases) {
    // The label goes into any failure message, so a failing row can be told apart from the others
    // in the table.
    SCOPED_TRACE(c.label);
    EXPECT_DOUBLE_EQ(CpuUsage(ParseProcStatLine(c.first), ParseProcStatLine(c.second)), c.usage);
  }
  // With ten numbers, idle is the fourth plus the fifth field (4 + 5 = 9), and total sums only the
  // first seven fields (1 + … + 7 = 28), so the last three are left out.
  ProcStat st = ParseProcStatLine("cpu 1 2 3 4 5 6 7 8 9 10");
  EXPECT_EQ(st.idle, 9u);
  EXPECT_EQ(st.total, 28u);
}

// Total and used come from the first two numbers of a line that begins with "Mem:", whatever
// procps or busybox layout surrounds it. A missing or unreadable line leaves both at zero.
TEST(MetricsParsers, FreeVariants) {
  struct Case {
    const char* label;
    const char* text;
    // The numbers are taken as written with no scaling, so the busybox row expects 1024000 as is.
    int64_t total, used;
  } cases[] = {
      {"procps 3.3",
       "              total        used        free      shared  buff/cache   available\n"
       "Mem:     8254451712  2046976000  4017704960    30715904  2189770752  5904273408\n"
       "Swap:    2147479552           0  2147479552",
       8254451712, 2046976000},
      {"old procps with -/+ buffers line",
       "             total       used       free     shared    buffers     cached\n"
       "Mem:    4048068608 3913961472  134107136          0  206585856 2918834176\n"
       "-/+ buffers/cache:  788541440 3259527168\nSwap: 0 0 0",
       4048068608, 3913961472},
      {"busybox",
       "              total        used        free\nMem:        1024000      512000      512000",
       1024000, 512000},
      {"last Mem: line wins", "Mem: 10 5 5\nMem: 20 15 5", 20, 15},
      {"Mem: with too few fields is skipped", "Mem: 10 5 5\nMem: 30", 10, 5},
      {"indented Mem: does not begin the line", "  Mem: 10 5 5", 0, 0},
      {"no Mem: line", "free: not found", 0, 0},
      {"unreadable numbers", "Mem: lots some", 0, 0},
      {"empty", "", 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    UsedTotal u = ParseFree(c.text);
    EXPECT_EQ(u.total, c.total);
    EXPECT_EQ(u.used, c.used);
  }
}

// Disk total and used come either from a df -B1 data line, which may be wrapped after a long
// device name, or from bare three-number fallback lines. With two such lines, the later one is
// taken, as the expected 105089261568 shows. Too few fields or unreadable numbers give zeros.
TEST(MetricsParsers, DiskLines) {
  struct Case {
    const char* label;
    const char* text;
    int64_t total, used;
  } cases[] = {
      {"df -B1",
       "Filesystem        1B-blocks        Used   Available Use% Mounted on\n"
       "/dev/sda1      105089261568 41536327680 58167607296  42% /",
       105089261568, 41536327680},
      {"df -B1 with a long device name on its own line",
       "Filesystem 1B-blocks Used Available Use% Mounted on\n"
       "/dev/mapper/very-long-volume-group-name\n"
       "               105089261568 41536327680 58167607296  42% /",
       105089261568, 41536327680},
      {"fallback: the same file system in kilobytes times 1024",
       "0 0 0\n105089261568 41536327680 58167607296", 105089261568, 41536327680},
      {"fallback with two numbers only", "1024 512", 0, 0},
      {"df data line too short", "overlay 1 42% /", 0, 0},
      {"unreadable numbers", "/dev/sda1 big some 1 42% /", 0, 0},
      {"empty", "", 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    UsedTotal u = ParseDiskLine(c.text);
    EXPECT_EQ(u.total, c.total);
    EXPECT_EQ(u.used, c.used);
  }
}

// A line with fewer than three fields gives all zeros. Otherwise each of the first three fields is
// read on its own, so "x 2.5 3" keeps 2.5 and 3, and non-finite or out-of-range values (nan, inf,
// 1e999) become 0.
TEST(MetricsParsers, LoadAverageAndCounts) {
  struct LoadCase {
    const char* text;
    double l1, l5, l15;
  } loads[] = {
      {"0.52 0.58 0.59 1/467 12345", 0.52, 0.58, 0.59},
      {"1.00 2.50", 0, 0, 0},
      {"x 2.5 3", 0, 2.5, 3},
      {"nan inf 1e999", 0, 0, 0},
      {"", 0, 0, 0},
  };
  for (const auto& c : loads) {
    SCOPED_TRACE(c.text);
    LoadAvg l = ParseLoadAvg(c.text);
    EXPECT_DOUBLE_EQ(l.load1, c.l1);
    EXPECT_DOUBLE_EQ(l.load5, c.l5);
    EXPECT_DOUBLE_EQ(l.load15, c.l15);
  }
  // Only a whole decimal number is accepted, with surrounding whitespace and a leading plus
  // allowed. Trailing words, empty text, a value beyond int64 and hex all give 0.
  struct CountCase {
    const char* text;
    int64_t n;
  } counts[] = {{"8", 8},        {" 12\n", 12}, {"+3", 3},
                {"12 lines", 0}, {"", 0},       {"99999999999999999999999", 0},
                {"0x10", 0}};
  for (const auto& c : counts) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ParseCount(c.text), c.n);
  }
}

TEST(MetricsParsers, SectionsRepeatedMissingAndGarbage) {
  // Text before the first ===NAME=== marker is dropped, and bodies are trimmed. A repeated name
  // keeps its last body, so A is "three=": the marker "===C===" starts at the second of the four
  // '=' signs.
  Sections s =
      SplitSections("junk ===A=== one \n===B===\n two\n===A===three====C===x ==== ===D-E=== ");
  EXPECT_EQ(Section(s, "A"), "three=");
  EXPECT_EQ(Section(s, "B"), "two");
  // "====" and "===D-E===" are not taken as markers, so they stay inside C's body. D is absent,
  // and Section answers an empty string for it.
  EXPECT_EQ(Section(s, "C"), "x ==== ===D-E===");
  EXPECT_EQ(Section(s, "D"), "");
  EXPECT_EQ(s.size(), 3u);

  // A whole script output with the sections out of order and one of them twice.
  MonitorSnapshot snap = ParseRemoteOutput(
      "===CORES===\n4\n===CPU1===\ncpu 100 0 100 800 0 0 0\n===CPU2===\n"
      "cpu 150 0 150 900 0 0 0\n===MEM===\nMem: 1000 250 750\n===DISK===\n4000 1000 3000\n"
      "===LOAD===\n0.5 0.25 0.125 1/2 3\n===CONN===\n7\n===PROC===\n120\n===CORES===\n8\n",
      "h1");
  EXPECT_EQ(snap.host_id, "h1");
  // This is the same CPU pair as "half busy", so the result is 50.
  EXPECT_DOUBLE_EQ(snap.cpu.usage, 50);
  // The second CORES section (8) replaces the first (4).
  EXPECT_EQ(snap.cpu.cores, 8);
  EXPECT_DOUBLE_EQ(snap.cpu.load15, 0.125);
  EXPECT_EQ(snap.memory.total, 1000);
  // 250 used of 1000 = 25 percent.
  EXPECT_DOUBLE_EQ(snap.memory.usage_percent, 25);
  EXPECT_EQ(snap.disk.used, 1000);
  // The DISK body is a three-number fallback line, giving 1000 used of 4000 = 25 percent.
  EXPECT_DOUBLE_EQ(snap.disk.usage_percent, 25);
  EXPECT_EQ(snap.network.connections, 7);
  EXPECT_EQ(snap.process_count, 120);

  // Random bytes: zeros everywhere, nothing thrown, a snapshot the page can take.
  std::mt19937 rng(15);
  // The fixed seed 15 makes every run see the same bytes. Odd rounds splice MEM and LOAD markers
  // in at a random offset, yet memory stays 0 because "Mem: 1" has too few fields.
  for (int round = 0; round < 50; ++round) {
    std::string junk(4096, '\0');
    for (auto& ch : junk) ch = static_cast<char>(rng());
    if (round % 2) junk.insert(rng() % junk.size(), "===MEM===\nMem: 1\n===LOAD===");
    MonitorSnapshot g = ParseRemoteOutput(junk, "h");
    EXPECT_EQ(g.memory.total, 0);
    nlohmann::json j = g;
    // nlohmann's dump throws on invalid UTF-8 by default, so this requires every string in the
    // snapshot to be valid UTF-8.
    EXPECT_NO_THROW((void)j.dump());
  }
}

TEST(MetricsParsers, TheScriptIsOneShellCommandOfNineLines) {
  const std::string& cmd = RemoteMetricsCommand();
  ASSERT_EQ(cmd.rfind("sh -c '\n", 0), 0u);
  ASSERT_EQ(cmd.back(), '\'');
  // "sh -c '\n" is 8 characters, so this takes the body between that prefix and the closing quote.
  std::string body = cmd.substr(8, cmd.size() - 9);
  EXPECT_EQ(std::count(body.begin(), body.end(), '\n'), 9);
  // A single quote in the body would end the quoted sh argument early.
  EXPECT_EQ(body.find('\''), std::string::npos);
  // Inside double quotes, sh turns \$ into $, so awk sees $2, $3 and $4 and multiplies df's
  // kilobytes by 1024. This produces the DISK fallback line that DiskLines reads.
  EXPECT_NE(body.find("df -k / | awk \"{print \\$2*1024, \\$3*1024, \\$4*1024}\"\n"),
            std::string::npos);
}
