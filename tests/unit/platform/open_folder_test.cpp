// The folder opener: what it refuses before anything is started, and the one argument the
// file manager gets.
#include "platform/open_folder.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace {

namespace fs = std::filesystem;

// The opener gets a starter that only records each argv and reports success, so tests see exactly
// what would be launched without starting anything.
class Opener : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "velmora-open-XXXXXX").string();
    // canonical resolves the temporary folder, for example through a symlinked /tmp, so URIs built
    // from dir_ match the paths the opener resolves.
    dir_ = fs::canonical(::mkdtemp(tmpl.data())).string();
    opener_ = platform::NewFolderOpener([this](const std::vector<std::string>& argv) {
      started_.push_back(argv);
      return core::Ok();
    });
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string dir_;
  std::vector<std::vector<std::string>> started_;
  std::unique_ptr<platform::FolderOpener> opener_;
};

TEST_F(Opener, RefusedPathsStartNothing) {
  // The pid makes this relative name unique; afterwards, the test checks that nothing of that name
  // was created in the working directory.
  const std::string cwd_name = "velmora-relative-" + std::to_string(::getpid());
  struct Case {
    std::string path;
    std::string error_prefix;
  } cases[] = {
      {"", "目录为空"},
      {"-x", "目录必须是绝对路径: -x"},
      {"--help", "目录必须是绝对路径: --help"},
      {"file:///etc", "目录必须是绝对路径: file:///etc"},
      {"http://x", "目录必须是绝对路径: http://x"},
      {"relative/dir", "目录必须是绝对路径: relative/dir"},
      {"./" + cwd_name, "目录必须是绝对路径: ./"},
      {"~user/x", "目录必须是绝对路径: ~user/x"},
      {dir_ + "/not-there", "目录不存在: realpath "},
      {dir_ + "/not-there/deeper/", "目录不存在: realpath "},
      {std::string(5000, '/'), "目录路径过长"},
      {std::string("/tmp\0/etc", 9), "目录路径无效"},
  };
  // Each refused path must fail with a message that starts with its prefix. Only the prefix is
  // compared, so the "./" row and the realpath rows match whatever follows.
  for (const auto& c : cases) {
    SCOPED_TRACE("path: " + c.path.substr(0, 60));
    auto s = opener_->Open(c.path);
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error().Message().rfind(c.error_prefix, 0), 0u) << s.error().Message();
  }
  // No refused path may reach the starter.
  EXPECT_TRUE(started_.empty());
  // Nothing was created on the way.
  EXPECT_FALSE(fs::exists(dir_ + "/not-there"));
  EXPECT_FALSE(fs::exists(cwd_name));
}

// Path bytes are percent-encoded in UTF-8: space becomes %20, '#' becomes %23, '%' becomes %25 (so
// "%20" becomes "%2520"), and ü (C3 BC) becomes %C3%BC. A file opens its folder, symlinks and
// "/../link/." resolve to the same URI, and "~" expands from HOME, which the test points at dir_.
TEST_F(Opener, AFolderIsPassedAsOneFileUri) {
  std::string odd = dir_ + "/two words #1 %20 ü";
  fs::create_directory(odd);
  std::ofstream(odd + "/notes.txt") << "x";
  fs::create_directory_symlink(odd, dir_ + "/link");
  const char* home = std::getenv("HOME");
  std::string saved_home = home ? home : "";
  ::setenv("HOME", dir_.c_str(), 1);

  const std::string want = "file://" + dir_ + "/two%20words%20%231%20%2520%20%C3%BC";
  struct Case {
    std::string path, uri;
  } cases[] = {
      {odd, want},
      {odd + "/", want},
      {odd + "/notes.txt", want},  // a file shows its folder
      {dir_ + "/link", want},      // links resolved
      {dir_ + "/link/../link/.", want},
      {"~/two words #1 %20 ü", want},
      {"~", "file://" + dir_},
      {"/", "file:///"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    started_.clear();
    auto s = opener_->Open(c.path);
    ASSERT_TRUE(s.has_value()) << s.error().Message();
    ASSERT_EQ(started_.size(), 1u);
    // Exactly one argument is passed, so a path can never be read as several arguments or options.
    ASSERT_EQ(started_[0].size(), 2u) << "the program and exactly one argument";
    EXPECT_EQ(started_[0][0], "xdg-open");
    EXPECT_EQ(started_[0][1], c.uri);
  }
  // HOME is restored, or removed if it was unset, so later tests see the environment as before.
  if (home) {
    ::setenv("HOME", saved_home.c_str(), 1);
  } else {
    ::unsetenv("HOME");
  }
}

}  // namespace

namespace {

// Only http or https in any letter case with a host, or mailto, is accepted. Empty text, a scheme
// without a host, other schemes, a leading '-', spaces, a newline, a NUL byte and very long URLs
// are all refused with the same message. An accepted URL reaches the starter unchanged after
// "xdg-open".
TEST(WebLink, OnlyPlainWebAddressesReachTheOpener) {
  struct Case {
    std::string url;
    bool ok;
  } cases[] = {
      {"https://example.com/a?b=c#d", true},
      {"HTTP://example.com", true},
      {"mailto:ops@example.com", true},
      {"", false},
      {"https://", false},
      {"javascript:alert(1)", false},
      {"file:///etc/passwd", false},
      {"-https://example.com", false},
      {"https://example.com/a b", false},
      {"https://example.com/\n--help", false},
      {std::string("https://e.com/\0x", 15), false},
      {"https://e.com/" + std::string(9000, 'a'), false},
  };
  for (const auto& c : cases) {
    std::vector<std::vector<std::string>> started;
    auto st = platform::OpenWebLink(c.url, [&](const std::vector<std::string>& argv) {
      started.push_back(argv);
      return core::Ok();
    });
    EXPECT_EQ(st.has_value(), c.ok) << c.url;
    if (c.ok) {
      ASSERT_EQ(started.size(), 1u);
      EXPECT_EQ(started[0], (std::vector<std::string>{"xdg-open", c.url}));
    } else {
      EXPECT_TRUE(started.empty()) << c.url;
      EXPECT_EQ(st.error().Message(), "链接无效");
    }
  }
}

}  // namespace
