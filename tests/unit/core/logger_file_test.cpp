// The rotating log file: size-bounded rotation that keeps the newest records, the default
// level, and standard output left to the program's start-up lines.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>
#include <vector>

#include "core/logger.h"
#include "core/uuid.h"

namespace {

namespace fs = std::filesystem;

class LogDir : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::path dir = fs::temp_directory_path() / ("velmora-log-" + core::NewUuid());
    fs::create_directory(dir);
    dir_ = dir.string();
    path_ = dir_ + "/velmora.log";
  }
  void TearDown() override { fs::remove_all(dir_); }

  // The lines of one file; none when it does not exist.
  static std::vector<std::string> Lines(const std::string& file) {
    std::vector<std::string> out;
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  // The record numbers ("n") of every kept file, oldest file first.
  std::vector<int> KeptNumbers(int files) {
    std::vector<int> out;
    for (int i = files - 1; i >= 0; --i) {
      std::string f = i == 0 ? path_ : path_ + "." + std::to_string(i);
      for (const auto& line : Lines(f)) out.push_back(nlohmann::json::parse(line)["n"].get<int>());
    }
    return out;
  }
  uintmax_t TotalBytes() {
    uintmax_t total = 0;
    for (const auto& e : fs::directory_iterator(dir_)) total += e.file_size();
    return total;
  }

  std::string dir_, path_;
};

TEST_F(LogDir, RotationKeepsTheNewestRecordsWithinTheCap) {
  core::LogOptions opts;
  opts.min_level = core::Level::kInfo;
  opts.max_file_bytes = 4096;
  opts.max_files = 4;
  const int kRecords = 2000;  // about 100 bytes each: many rotations
  {
    core::Logger log(path_, opts);
    ASSERT_TRUE(log.JsonMode());
    for (int i = 0; i < kRecords; ++i) log.Info("terminal session opened", {{"n", i}});
  }
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir_)) names.insert(e.path().filename().string());
  EXPECT_EQ(names, (std::set<std::string>{"velmora.log", "velmora.log.1", "velmora.log.2",
                                          "velmora.log.3"}));
  EXPECT_LE(TotalBytes(), 4u * 4096u);
  for (const auto& name : names) EXPECT_LE(fs::file_size(dir_ + "/" + name), 4096u) << name;

  // What is kept is one unbroken run that ends with the last record written.
  auto kept = KeptNumbers(4);
  ASSERT_FALSE(kept.empty());
  EXPECT_EQ(kept.back(), kRecords - 1);
  for (size_t i = 1; i < kept.size(); ++i) ASSERT_EQ(kept[i], kept[i - 1] + 1) << "at " << i;
  EXPECT_GT(kept.size(), 100u);

  // A new logger on the same files continues the current one and rotates on from there.
  {
    core::Logger log(path_, opts);
    for (int i = kRecords; i < kRecords + 100; ++i) log.Info("terminal session opened", {{"n", i}});
  }
  kept = KeptNumbers(4);
  EXPECT_EQ(kept.back(), kRecords + 99);
  for (size_t i = 1; i < kept.size(); ++i) ASSERT_EQ(kept[i], kept[i - 1] + 1) << "at " << i;
  EXPECT_LE(TotalBytes(), 4u * 4096u);
}

TEST_F(LogDir, ConcurrentWritersLoseNoRecordAcrossRotations) {
  core::LogOptions opts;
  opts.max_file_bytes = 8192;
  opts.max_files = 64;  // room for everything, so every record must be found
  constexpr int kThreads = 4, kEach = 500;
  {
    core::Logger log(path_, opts);
    std::vector<std::thread> ts;
    for (int t = 0; t < kThreads; ++t) {
      ts.emplace_back([&, t] {
        for (int i = 0; i < kEach; ++i)
          log.Warn("w", {{"n", t * kEach + i}, {"pad", std::string(40, 'x')}});
      });
    }
    for (auto& t : ts) t.join();
  }
  std::set<int> seen;
  int files = 0;
  for (const auto& e : fs::directory_iterator(dir_)) {
    ++files;
    EXPECT_LE(e.file_size(), 8192u) << e.path();
    for (const auto& line : Lines(e.path().string())) {
      auto rec = nlohmann::json::parse(line);  // every line whole
      EXPECT_TRUE(seen.insert(rec["n"].get<int>()).second);
    }
  }
  EXPECT_GT(files, 2);
  EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kEach));
}

TEST_F(LogDir, DebugRecordsNeedTheDebugLevel) {
  struct Case {
    const char* env;  // VELMORA_LOG_LEVEL
    bool debug_written, info_written;
  } cases[] = {
      {nullptr, false, true},   {"", false, true},     {"info", false, true},
      {"debug", true, true},    {"DEBUG", true, true}, {"warn", false, false},
      {"verbose", false, true},  // unknown: the default
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.env ? c.env : "(unset)");
    fs::remove(path_);
    {
      core::Logger log(path_, core::LogOptionsFor(c.env));
      log.Debug("terminal output", {{"len", 3}});
      log.Info("ssh session opened");
    }
    std::string all;
    for (const auto& l : Lines(path_)) all += l + "\n";
    EXPECT_EQ(all.find("terminal output") != std::string::npos, c.debug_written) << all;
    EXPECT_EQ(all.find("ssh session opened") != std::string::npos, c.info_written) << all;
  }
}

// Standard output swapped for a file while fn runs; answers what reached it.
template <class Fn>
std::string CaptureStdout(const std::string& file, Fn fn) {
  std::fflush(stdout);
  int saved = ::dup(1);
  FILE* f = std::fopen(file.c_str(), "w+");
  ::dup2(::fileno(f), 1);
  fn();
  std::fflush(stdout);
  ::dup2(saved, 1);
  ::close(saved);
  std::fclose(f);
  std::ifstream in(file);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST_F(LogDir, NothingOfTheLoggerReachesStandardOutput) {
  // The file form at Debug, and the fallback when the file cannot be opened.
  std::string out = CaptureStdout(dir_ + "/stdout", [&] {
    core::LogOptions debug;
    debug.min_level = core::Level::kDebug;
    core::Logger file_log(path_, debug);
    file_log.Debug("terminal output", {{"len", 5}});
    file_log.Error("数据库初始化失败");
    core::Logger fallback(dir_ + "/missing/velmora.log", debug);
    EXPECT_FALSE(fallback.JsonMode());
    fallback.Error("数据库初始化失败");
  });
  EXPECT_EQ(out, "");
  EXPECT_EQ(Lines(path_).size(), 2u);
}

}  // namespace
