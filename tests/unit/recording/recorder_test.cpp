// Recordings written from the bridge emitter's output events into real files, read back line by
// line and checked against the asciicast v3 format field by field.
#include "recording/recorder.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>

#include "core/json_bounded.h"
#include "recording/cast_writer.h"

namespace recording {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

struct TempDir {
  TempDir() {
    char tmpl[] = "/tmp/velmora-rec-XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  std::string path;
};

std::vector<std::string> Lines(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> out;
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

TEST(CastWriter, HeaderAndEventsFieldByField) {
  std::string h = HeaderLine(CastHeader{100, 30, 1765000000, "web · \"prod\""});
  ASSERT_EQ(h.back(), '\n');
  auto j = json::parse(h);
  EXPECT_EQ(j["version"], 3);
  EXPECT_EQ(j["term"]["cols"], 100);
  EXPECT_EQ(j["term"]["rows"], 30);
  EXPECT_EQ(j["term"]["type"], "xterm-256color");
  EXPECT_EQ(j["timestamp"], 1765000000);
  EXPECT_EQ(j["title"], "web · \"prod\"");
  EXPECT_EQ(j["input"], false) << "the header says typed keys are not recorded";
  EXPECT_EQ(h.rfind("{\"version\":3,", 0), 0u) << "the version comes first";

  struct Case {
    double interval;
    char code;
    std::string data;
    double want_interval;
    std::string want_data;
  };
  const Case cases[] = {
      {0.25, 'o', "hello\r\n", 0.25, "hello\r\n"},
      {1.0000004, 'o', "\x1b[31mred\x1b[0m", 1.0, "\x1b[31mred\x1b[0m"},  // microseconds
      {-3, 'o', "x", 0, "x"},                                             // never negative
      {0, 'r', "120x40", 0, "120x40"},
      {2.5, 'x', "0", 2.5, "0"},
      {0, 'o', "bad \xff byte", 0, "bad \xEF\xBF\xBD byte"},  // invalid UTF-8 replaced
      {0, 'o', "中文 \"quoted\" \\", 0, "中文 \"quoted\" \\"},
  };
  for (const auto& c : cases) {
    std::string line = EventLine(c.interval, c.code, c.data);
    ASSERT_EQ(line.back(), '\n');
    auto e = json::parse(line);
    ASSERT_TRUE(e.is_array());
    ASSERT_EQ(e.size(), 3u);
    EXPECT_TRUE(e[0].is_number());
    EXPECT_NEAR(e[0].get<double>(), c.want_interval, 1e-9) << line;
    EXPECT_EQ(e[1], std::string(1, c.code));
    EXPECT_EQ(e[2], c.want_data);
  }
}

TEST(CastWriter, ConvertsToV2WithAbsoluteTimes) {
  std::string v3 = HeaderLine(CastHeader{100, 30, 1765000000, "web"}) + EventLine(0.5, 'o', "a") +
                   EventLine(0.25, 'r', "90x20") + EventLine(1.25, 'o', "b\r\n") +
                   EventLine(0, 'x', "0");
  std::istringstream in(v3);
  std::ostringstream out;
  ASSERT_TRUE(ConvertV3ToV2(in, out));
  std::istringstream lines(out.str());
  std::string l;
  std::vector<json> got;
  while (std::getline(lines, l)) got.push_back(json::parse(l));
  ASSERT_EQ(got.size(), 4u) << "the exit has no v2 event";
  EXPECT_EQ(got[0]["version"], 2);
  EXPECT_EQ(got[0]["width"], 100);
  EXPECT_EQ(got[0]["height"], 30);
  EXPECT_EQ(got[0]["timestamp"], 1765000000);
  EXPECT_EQ(got[0]["title"], "web");
  EXPECT_EQ(got[0]["env"]["TERM"], "xterm-256color");
  EXPECT_NEAR(got[1][0].get<double>(), 0.5, 1e-9);
  EXPECT_EQ(got[1][1], "o");
  EXPECT_NEAR(got[2][0].get<double>(), 0.75, 1e-9);
  EXPECT_EQ(got[2][1], "r");
  EXPECT_NEAR(got[3][0].get<double>(), 2.0, 1e-9);
  EXPECT_EQ(got[3][2], "b\r\n");

  struct Case {
    std::string text;
    std::string error;
  };
  const std::string header = HeaderLine(CastHeader{});
  const Case bad[] = {
      {"", "录像格式无效（第 0 行）"},
      {"{\"version\":2,\"width\":80,\"height\":24}\n", "录像格式无效（第 1 行）"},
      {"not json\n", "录像格式无效（第 1 行）"},
      {header + "[1, \"o\"]\n", "录像格式无效（第 2 行）"},
      {header + "[-1, \"o\", \"x\"]\n", "录像格式无效（第 2 行）"},
      {header + EventLine(1, 'o', "x") + "[1, \"o\", \"tru",
       "录像格式无效（第 3 行）"},  // truncated
  };
  for (const auto& c : bad) {
    std::istringstream bin(c.text);
    std::ostringstream bout;
    auto st = ConvertV3ToV2(bin, bout);
    ASSERT_FALSE(st) << c.text;
    EXPECT_EQ(st.error().Message(), c.error);
  }
}

// The event line as it was first written: the data sanitized, then dumped by the JSON library.
// Recordings made since must stay byte for byte the same.
std::string ReferenceLine(double interval, char code, std::string_view data) {
  if (!(interval > 0)) interval = 0;
  return fmt::format("[{:.6f}, \"{}\", {}]\n", interval, code,
                     json(core::Utf8Sanitize(data)).dump());
}

TEST(CastWriter, EventLinesAreByteForByteTheReferenceEncoding) {
  struct Case {
    std::string data;
    std::string want;  // the JSON string in the line
  };
  const Case cases[] = {
      {"", R"("")"},
      {"plain ascii longer than eight bytes", R"("plain ascii longer than eight bytes")"},
      {std::string("\0\x01\x07\x08\x09\x0a\x0b\x0c\x0d\x1b\x1f", 11),
       R"("\u0000\u0001\u0007\b\t\n\u000b\f\r\u001b\u001f")"},
      {"\x7f del stays\x7f", "\"\x7f del stays\x7f\""},
      {"\"quoted\" \\back\\slash\\", R"("\"quoted\" \\back\\slash\\")"},
      {"/slash ~tilde", R"("/slash ~tilde")"},
      {"终端 ✓ 😀 mixed", "\"终端 ✓ 😀 mixed\""},
      {"\xff\xfe", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},                  // never valid bytes
      {"\xc0\xaf", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},                  // overlong "/"
      {"\xed\xa0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},  // a surrogate
      {"\xf4\x90\x80\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},  // > U+10FFFF
      {"ab\xe4\xb8", "\"ab\xEF\xBF\xBD\""},  // first part of a split "中": one U+FFFD
      {"\xad"
       "cd",
       "\"\xEF\xBF\xBD"
       "cd\""},                                           // its last byte in the next chunk
      {"\xf0\x9f\x98x", "\"\xEF\xBF\xBDx\""},             // a cut 4-byte character, then ASCII
      {"12345678\x1b[0m\"", R"("12345678\u001b[0m\"")"},  // escapes right after a clean word
      {"\x1b[31m终端\x1b[0m\r\n", "\"\\u001b[31m终端\\u001b[0m\\r\\n\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.data));
    std::string want = "[1.500000, \"o\", " + c.want + "]\n";
    EXPECT_EQ(EventLine(1.5, 'o', c.data), want);
    EXPECT_EQ(ReferenceLine(1.5, 'o', c.data), want);
    std::string appended = "kept";
    AppendEventLine(appended, 1.5, 'o', c.data);
    EXPECT_EQ(appended, "kept" + want);
  }
  // Random chunks over an alphabet weighted to the hard parts, every offset of the 8-byte scan.
  const std::string alphabet[] = {"a",    "Z",  " ", "\"",   "\\",   "\x1b", "\n",       "\x7f",
                                  "\x00", "中", "😀", "\xe4", "\xb8", "\xff", "\xf0\x9f", "\xc3"};
  std::mt19937 rng(7);
  for (int i = 0; i < 3000; ++i) {
    std::string data;
    const size_t parts = rng() % 40;
    for (size_t k = 0; k < parts; ++k) {
      const auto& a = alphabet[rng() % std::size(alphabet)];
      data += a.empty() ? std::string(1, '\0') : a;
      if (rng() % 3 == 0) data += "plainrun";
    }
    const double interval = (rng() % 2000000) / 1e5 - 1;
    ASSERT_EQ(EventLine(interval, 'o', data), ReferenceLine(interval, 'o', data))
        << testing::PrintToString(data);
  }
}

class RecorderTest : public ::testing::Test {
 protected:
  void Out(const std::string& id, const std::string& data, const std::string& type = "data") {
    em_.Emit("terminal:output:" + id, json{{"sessionId", id}, {"data", data}, {"type", type}});
  }
  // The "recording:stopped" events heard from now on (the flush task may emit them too).
  struct Heard {
    std::mutex mu;  // guards events
    std::vector<json> events;
    std::vector<json> operator*() {
      std::lock_guard lk(mu);
      return events;
    }
  };
  std::shared_ptr<Heard> Told() {
    auto out = std::make_shared<Heard>();
    em_.Listen([out](const std::string& name, const json& data) {
      std::lock_guard lk(out->mu);
      if (name == "recording:stopped") out->events.push_back(data);
    });
    return out;
  }
  TempDir dir_;
  std::string root_ = dir_.path + "/home/.velmora/recordings";
  bridge::Emitter em_;
  core::Context ctx_ = core::Context::WithCancel(core::Context::Background());
};

TEST_F(RecorderTest, WritesEventsAsTheyHappenOwnerOnly) {
  fs::create_directories(dir_.path + "/home");
  Recorder rec(em_, root_, ctx_);
  Out("s1", "before recording\r\n");
  auto path = rec.Start("s1", "web 01/prod", 80, 24, "web 01");
  ASSERT_TRUE(path) << path.error().Message();
  EXPECT_EQ(fs::path(*path).parent_path(), fs::path(root_) / "web_01_prod") << "a safe folder name";
  EXPECT_TRUE(fs::path(*path).filename().string().ends_with("-s1.cast")) << *path;
  EXPECT_FALSE(rec.Start("s1", "web", 80, 24, "")) << "once per session";

  Out("s1", "$ ls\r\n");
  Out("s2", "another session\r\n");
  rec.OnResize("s1", 120, 40);
  Out("s1", "a  b\r\n");
  rec.Flush();  // what the flush task does four times a second
  auto lines = Lines(*path);
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(json::parse(lines[1])[2], "$ ls\r\n");
  EXPECT_EQ(json::parse(lines[2])[1], "r");
  EXPECT_EQ(json::parse(lines[2])[2], "120x40");
  EXPECT_EQ(json::parse(lines[3])[2], "a  b\r\n");

  struct stat st {};
  ASSERT_EQ(::stat(path->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(root_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // The shell exits: an "x" event, the file is closed, Stop answers its path.
  Out("s1", "PROCESS_EXITED", "event");
  rec.Flush();
  EXPECT_FALSE(rec.IsRecording("s1"));
  lines = Lines(*path);
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(json::parse(lines[4])[1], "x");
  Out("s1", "after the end");
  auto stopped = rec.Stop("s1");
  ASSERT_TRUE(stopped) << stopped.error().Message();
  EXPECT_EQ(*stopped, *path);
  EXPECT_EQ(Lines(*path).size(), 5u);
  auto none = rec.Stop("s1");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "会话没有在录制: s1");

  // Exported as v2 beside it; nothing outside root is read.
  auto v2 = rec.ExportV2(*path);
  ASSERT_TRUE(v2) << v2.error().Message();
  EXPECT_EQ(*v2, path->substr(0, path->size() - 5) + ".v2.cast");
  EXPECT_EQ(json::parse(Lines(*v2)[0])["version"], 2);
  std::ofstream(dir_.path + "/outside.cast") << HeaderLine(CastHeader{});
  for (const std::string& p : {dir_.path + "/outside.cast", root_ + "/../../outside.cast",
                               root_ + "/nope.cast", std::string("/etc/passwd")}) {
    auto r = rec.ExportV2(p);
    ASSERT_FALSE(r) << p;
    EXPECT_EQ(r.error().Message(), "录像不存在: " + p);
  }
  fs::remove(*v2);

  auto list = rec.List();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].host, "web_01_prod");
  EXPECT_EQ(list[0].path, *path);
  EXPECT_FALSE(list[0].active);
  EXPECT_EQ(list[0].size, fs::file_size(*path));
}

TEST_F(RecorderTest, StopsAtTheSizeCapAndKeepsTheTotalUnderItsCap) {
  fs::create_directories(root_ + "/old");
  // Three old recordings of 600 bytes, oldest first.
  for (int i = 0; i < 3; ++i) {
    std::string p = root_ + "/old/old" + std::to_string(i) + ".cast";
    std::ofstream(p) << std::string(600, 'x');
    fs::last_write_time(p, fs::file_time_type::clock::now() - std::chrono::hours(10 - i));
  }
  Recorder rec(em_, root_, ctx_, RecorderLimits{400, 1500});
  auto path = rec.Start("s1", "local", 80, 24, "Local");
  ASSERT_TRUE(path);
  // 1,800 + the new file > 1,500: the oldest went first, the newer ones stay.
  EXPECT_FALSE(fs::exists(root_ + "/old/old0.cast"));
  EXPECT_TRUE(fs::exists(root_ + "/old/old1.cast"));
  EXPECT_TRUE(fs::exists(root_ + "/old/old2.cast"));

  auto told = Told();
  for (int i = 0; i < 20; ++i) Out("s1", std::string(50, 'a'));
  rec.Flush();
  EXPECT_FALSE(rec.IsRecording("s1"));
  EXPECT_LE(fs::file_size(*path), 400u);
  // The page hears it once, with the reason.
  ASSERT_EQ((**told).size(), 1u);
  EXPECT_EQ((**told)[0], (json{{"sessionId", "s1"},
                               {"path", *path},
                               {"reason", "录像已达到单个文件的大小上限，已停止录制"}}));
  rec.Flush();
  EXPECT_EQ((**told).size(), 1u);
  auto stopped = rec.Stop("s1");
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().Message(), "录像已达到单个文件的大小上限，已停止录制");
}

// A burst faster than the flush task turns it into lines (more than the 32 MiB a queue holds):
// the output path writes the queue itself then, so the recording keeps every byte in order.
TEST_F(RecorderTest, ABurstLargerThanTheQueueIsRecordedWhole) {
  fs::create_directories(dir_.path + "/home");
  Recorder rec(em_, root_, ctx_);
  auto path = rec.Start("s1", "local", 80, 24, "Local");
  ASSERT_TRUE(path);
  const size_t kChunk = 256 * 1024, kChunks = 160;  // 40 MiB
  for (size_t i = 0; i < kChunks; ++i) {
    Out("s1", std::string(kChunk, static_cast<char>('a' + i % 26)));
  }
  EXPECT_TRUE(rec.IsRecording("s1"));
  ASSERT_TRUE(rec.Stop("s1"));
  auto lines = Lines(*path);
  ASSERT_EQ(lines.size(), kChunks + 1);
  for (size_t i = 0; i < kChunks; ++i) {
    const std::string data = json::parse(lines[i + 1])[2];
    ASSERT_EQ(data, std::string(kChunk, static_cast<char>('a' + i % 26))) << "event " << i;
  }
}

// The "录像" list shows each recording's duration, read from its events: a v3 file's intervals
// summed, a v2 copy's last time; a file that is not a recording has none. A file being written
// is read on as it grows; a file changed otherwise is read again.
TEST_F(RecorderTest, ListsEachRecordingsDurationFromItsEvents) {
  fs::create_directories(root_ + "/web");
  Recorder rec(em_, root_, ctx_);
  const std::string header = HeaderLine(CastHeader{});
  struct Case {
    std::string name;
    std::string text;
    std::optional<double> want;
  };
  const Case cases[] = {
      {"v3.cast",
       header + EventLine(0.5, 'o', "a") + EventLine(1.25, 'r', "90x20") + EventLine(2, 'x', "0"),
       3.75},
      {"header-only.cast", header, 0.0},
      // Six thousand intervals of 20 ms: exactly two minutes, not a rounding error below.
      {"many.cast",
       [&] {
         std::string t = header;
         for (int i = 0; i < 6000; ++i) t += EventLine(0.02, 'o', "x");
         return t;
       }(),
       120.0},
      // The unfinished last line of a file being written does not count yet.
      {"cut.cast", header + EventLine(1, 'o', "a") + "[7.5, \"o\", \"no newline", 1.0},
      // A line longer than a read block.
      {"long.cast",
       header + EventLine(0.25, 'o', std::string(3 << 20, 'z')) + EventLine(0.25, 'o', "b"), 0.5},
      {"copy.v2.cast",
       "{\"version\":2,\"width\":80,\"height\":24}\n[0.5, \"o\", \"a\"]\n[4.5, \"o\", \"b\"]\n",
       4.5},
      {"bad.cast", "not a header\n[1, \"o\", \"a\"]\n", std::nullopt},
      {"newer.cast", "{\"version\":9}\n[1, \"o\", \"a\"]\n", std::nullopt},
      {"string-version.cast", "{\"version\":\"3\"}\n[1, \"o\", \"a\"]\n", std::nullopt},
      {"empty.cast", "", std::nullopt},
  };
  for (const auto& c : cases) std::ofstream(root_ + "/web/" + c.name, std::ios::binary) << c.text;
  auto durations = [&] {
    std::map<std::string, std::optional<double>> out;
    for (const auto& r : rec.List(true)) out[r.name] = r.duration;
    return out;
  };
  for (int pass = 0; pass < 2; ++pass) {  // the second from what the first remembered
    auto got = durations();
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      ASSERT_EQ(got.count(c.name), 1u);
      ASSERT_EQ(got[c.name].has_value(), c.want.has_value());
      if (c.want) {
        EXPECT_EQ(*got[c.name], *c.want);
      }
    }
  }
  EXPECT_EQ(json(RecordingInfo{}).at("duration"), nullptr);

  std::ofstream(root_ + "/web/v3.cast", std::ios::binary) << header << EventLine(9, 'o', "new");
  EXPECT_NEAR(*durations()["v3.cast"], 9, 1e-9);

  auto path = rec.Start("s1", "web", 80, 24, "web");
  ASSERT_TRUE(path);
  const std::string name = fs::path(*path).filename().string();
  Out("s1", "first");
  rec.Flush();
  const double d1 = durations()[name].value();
  Out("s1", "second");
  rec.OnResize("s1", 100, 30);
  rec.Flush();
  const double d2 = durations()[name].value();
  double sum = 0;
  auto lines = Lines(*path);
  ASSERT_EQ(lines.size(), 4u);
  for (size_t i = 1; i < lines.size(); ++i) sum += json::parse(lines[i])[0].get<double>();
  EXPECT_GE(d2, d1);
  EXPECT_NEAR(d2, sum, 1e-9);
  ASSERT_TRUE(rec.Stop("s1"));
}

TEST_F(RecorderTest, AFolderThatCannotBeMadeFailsTheStartOnly) {
  std::ofstream(dir_.path + "/file") << "not a folder";
  Recorder rec(em_, dir_.path + "/file/recordings", ctx_);
  auto r = rec.Start("s1", "web", 80, 24, "");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message().rfind("无法创建录像目录: ", 0), 0u) << r.error().Message();
  EXPECT_FALSE(rec.IsRecording("s1"));
}

// The player reads a recording in pieces of whole lines; nothing outside root is read.
TEST_F(RecorderTest, ReadsWholeLinesInBoundedPiecesUnderRootOnly) {
  fs::create_directories(root_ + "/web");
  Recorder rec(em_, root_, ctx_);
  const std::string path = root_ + "/web/a.cast";
  const std::string header = HeaderLine(CastHeader{});
  const std::string e1 = EventLine(0.5, 'o', "caf\xc3\xa9\r\n"), e2 = EventLine(1, 'o', "two");
  std::ofstream(path, std::ios::binary) << header << e1 << e2 << "[0.1, \"o\", \"tru";

  // Read as the player does: each piece ends on a line's end; together they are the file.
  std::string all;
  uint64_t off = 0;
  int pieces = 0;
  for (bool eof = false; !eof && pieces < 100; ++pieces) {
    auto c = rec.Read(path, off, header.size() + 1);
    ASSERT_TRUE(c) << c.error().Message();
    ASSERT_TRUE(c->text.empty() || c->text.back() == '\n' || c->eof) << c->text;
    ASSERT_LE(c->text.size(), header.size() + 1);
    all += c->text;
    EXPECT_EQ(c->size, fs::file_size(path));
    off = c->next;
    eof = c->eof;
  }
  EXPECT_GE(pieces, 3) << "the header, the events, then the unfinished last line alone";
  EXPECT_EQ(all, header + e1 + e2 + "[0.1, \"o\", \"tru");
  auto past = rec.Read(path, 1u << 30, 100);
  ASSERT_TRUE(past);
  EXPECT_TRUE(past->eof);
  EXPECT_EQ(past->text, "");

  // A line longer than the piece is refused, not cut.
  auto small = rec.Read(path, 0, 10);
  ASSERT_FALSE(small);
  EXPECT_EQ(small.error().Message(), "录像格式无效：一行超过 10 字节");
  // Invalid UTF-8 reaches the page as U+FFFD; the limit is bounded.
  std::ofstream(root_ + "/web/bad.cast", std::ios::binary) << "\xff\xfe\n";
  auto bad = rec.Read(root_ + "/web/bad.cast", 0, kMaxReadChunk * 8);
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->text, "\xef\xbf\xbd\xef\xbf\xbd\n");

  std::ofstream(dir_.path + "/outside.cast") << header;
  fs::create_symlink(dir_.path + "/outside.cast", root_ + "/web/link.cast");
  fs::create_directory_symlink(dir_.path, root_ + "/web/up");
  ::mkfifo((root_ + "/web/fifo.cast").c_str(), 0600);
  std::ofstream(root_ + "/web/notes.txt") << header;
  for (const std::string& p :
       {dir_.path + "/outside.cast", root_ + "/../../outside.cast", root_ + "/web/link.cast",
        root_ + "/web/up/outside.cast", root_ + "/web/fifo.cast", root_ + "/web/notes.txt",
        root_ + "/web", root_ + "/nope.cast", std::string("/etc/passwd"), std::string("")}) {
    auto r = rec.Read(p, 0, 1024);
    ASSERT_FALSE(r) << p;
    EXPECT_EQ(r.error().Message(), "录像不存在: " + p);
  }
}

// A file that can take no more (here: past the process's file size limit, as on a full disk)
// stops its recording with the reason told to the page; other recordings go on.
TEST_F(RecorderTest, AWriteThatFailsStopsTheRecordingAndTellsThePage) {
  fs::create_directories(dir_.path + "/home");
  Recorder rec(em_, root_, ctx_);
  auto full = rec.Start("s1", "local", 80, 24, "");
  auto fine = rec.Start("s2", "local", 80, 24, "");
  ASSERT_TRUE(full && fine);
  rec.Flush();
  auto told = Told();
  Out("s1", std::string(64 * 1024, 'f'));
  {
    struct rlimit old {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
    auto prev = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = old;
    small.rlim_cur = 16 * 1024;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    rec.Flush();
    ::setrlimit(RLIMIT_FSIZE, &old);
    std::signal(SIGXFSZ, prev);
  }
  EXPECT_FALSE(rec.IsRecording("s1"));
  ASSERT_EQ((**told).size(), 1u);
  EXPECT_EQ((**told)[0]["sessionId"], "s1");
  EXPECT_EQ((**told)[0]["reason"], "录像写入失败（磁盘已满或目录不可写），已停止录制");
  EXPECT_TRUE(rec.IsRecording("s2"));
  Out("s2", "still here\r\n");
  rec.Flush();
  EXPECT_EQ(json::parse(Lines(*fine).back())[2], "still here\r\n");
  auto stopped = rec.Stop("s1");
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().Message(), "录像写入失败（磁盘已满或目录不可写），已停止录制");
}

TEST_F(RecorderTest, TheFlushTaskWritesWithoutBeingAsked) {
  fs::create_directories(dir_.path + "/home");
  Recorder rec(em_, root_, ctx_);
  auto path = rec.Start("s1", "local", 80, 24, "");
  ASSERT_TRUE(path);
  // Past 1 MiB the listener wakes the flush task at once.
  Out("s1", std::string(1100 * 1024, 'z'));
  for (int i = 0; i < 200 && Lines(*path).size() < 2; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(Lines(*path).size(), 2u);
}

}  // namespace
}  // namespace recording
