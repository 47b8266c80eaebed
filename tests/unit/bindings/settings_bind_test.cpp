// Settings and about information, with a recording folder opener instead of xdg-open.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "bindings/settings_bind.h"
#include "store/settings_repo.h"
#include "unit/store/store_fixture.h"

namespace {

// A FolderOpener that records each path it is given and always succeeds. Tests can then see
// exactly what OpenDir passed on without launching anything.
class RecordingOpener : public platform::FolderOpener {
 public:
  explicit RecordingOpener(std::vector<std::string>* opened) : opened_(opened) {}
  core::Status Open(const std::string& dir) override {
    opened_->push_back(dir);
    return core::Ok();
  }

 private:
  std::vector<std::string>* opened_;
};

class SettingsBindTest : public testutil::StoreTest {
 protected:
  // Declared before bind_, so the vector already exists when the opener pointing at it is created.
  std::vector<std::string> opened_;
  bindings::SettingsBind bind_{std::make_unique<RecordingOpener>(&opened_)};
};

}  // namespace

// The default is 14, and 8 and 32 are inclusive bounds. A refused value leaves 20 stored.
TEST_F(SettingsBindTest, FontSizeBounds) {
  EXPECT_EQ(bind_.GetTerminalFontSize(), 14);
  for (int64_t ok : {8, 32, 20}) {
    ASSERT_TRUE(bind_.SetTerminalFontSize(ok).has_value()) << ok;
    EXPECT_EQ(bind_.GetTerminalFontSize(), ok);
  }
  for (int64_t bad : {7, 33, -1}) {
    auto s = bind_.SetTerminalFontSize(bad);
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error().Message(), "字体大小需在 8-32 之间");
    EXPECT_EQ(bind_.GetTerminalFontSize(), 20) << "stored value unchanged";
  }
  // Stored text that is out of range or not a plain integer reads back as the default 14 instead
  // of failing. "7" is one such value.
  for (const char* stored : {"40", "abc", "", "12px", "7"}) {
    ASSERT_TRUE(store::SetSetting("terminal_font_size", stored).has_value());
    EXPECT_EQ(bind_.GetTerminalFontSize(), 14) << stored;
  }
}

// The default download folder is built from HOME at call time. "~/dl" is stored unexpanded and
// expanded only when read. Setting "" brings back the default.
TEST_F(SettingsBindTest, DownloadDirFollowsHome) {
  const char* old_home = std::getenv("HOME");
  std::string saved = old_home ? old_home : "";
  ::setenv("HOME", dir_.path().c_str(), 1);
  EXPECT_EQ(bind_.GetDownloadDir(), dir_.path() + "/Desktop/VelmoraDownload");
  ASSERT_TRUE(bind_.SetDownloadDir("~/dl").has_value());
  EXPECT_EQ(*store::GetSetting("download_dir"), "~/dl");
  EXPECT_EQ(bind_.GetDownloadDir(), dir_.path() + "/dl");
  ASSERT_TRUE(bind_.SetDownloadDir("").has_value());
  EXPECT_EQ(bind_.GetDownloadDir(), dir_.path() + "/Desktop/VelmoraDownload");
  if (old_home) {
    ::setenv("HOME", saved.c_str(), 1);
  } else {
    ::unsetenv("HOME");
  }
}

// A missing path that is not the download folder fails and creates nothing. The download folder,
// dl/sub, is created together with its parents, even when given with a trailing slash.
TEST_F(SettingsBindTest, OpenDirChecksBeforeOpening) {
  // Only the download folder is created when it is missing; any other path must exist.
  std::string fresh = dir_.File("a/b/c");
  auto missing = bind_.OpenDir(fresh);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Message().rfind("目录不存在: stat " + fresh, 0), 0u)
      << missing.error().Message();
  EXPECT_FALSE(std::filesystem::exists(dir_.File("a")));

  std::string downloads = dir_.File("dl/sub");
  ASSERT_TRUE(bind_.SetDownloadDir(downloads).has_value());
  ASSERT_TRUE(bind_.OpenDir(downloads + "/").has_value());
  struct stat st {};
  ASSERT_EQ(::stat(downloads.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  // The opener receives the path exactly as passed, slash included, and only after the folder
  // exists.
  EXPECT_EQ(opened_, std::vector<std::string>{downloads + "/"});

  std::string file = dir_.File("notes.txt");
  std::ofstream(file) << "x";
  auto s = bind_.OpenDir(file);
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().Message(), file + " 不是目录");

  // A relative name unique to this process. After its refusal, the check below shows nothing by
  // that name was created in the working directory.
  const std::string cwd_name = "velmora-opendir-" + std::to_string(::getpid());
  struct Case {
    std::string path, error_prefix;
  } refused[] = {
      {"", "目录为空"},
      {"-x", "目录必须是绝对路径: -x"},
      {"--help", "目录必须是绝对路径: --help"},
      {"file:///etc", "目录必须是绝对路径: file:///etc"},
      {"http://x", "目录必须是绝对路径: http://x"},
      {cwd_name, "目录必须是绝对路径: " + cwd_name},
      {file + "/sub", "目录不存在: stat "},
      {dir_.File("nowhere"), "目录不存在: stat "},
  };
  for (const auto& c : refused) {
    auto r = bind_.OpenDir(c.path);
    ASSERT_FALSE(r.has_value()) << c.path;
    EXPECT_EQ(r.error().Message().rfind(c.error_prefix, 0), 0u) << r.error().Message();
  }
  EXPECT_FALSE(std::filesystem::exists(cwd_name));
  // Of all the calls above, only the download-folder call reached the opener.
  EXPECT_EQ(opened_.size(), 1u);
}

// Absolute paths, "~", "~/..." and "" are stored exactly as given. Relative paths, option-like
// names, URLs and "~user" forms are refused. Each refusal keeps the last stored value, which the
// first loop left as "".
TEST_F(SettingsBindTest, DownloadDirMustBeAbsolute) {
  const char* old_home = std::getenv("HOME");
  std::string saved = old_home ? old_home : "";
  ::setenv("HOME", dir_.path().c_str(), 1);
  for (std::string ok : {std::string("/srv/downloads"), std::string("~"), std::string("~/dl"),
                         std::string("")}) {
    ASSERT_TRUE(bind_.SetDownloadDir(ok).has_value()) << ok;
    EXPECT_EQ(*store::GetSetting("download_dir"), ok) << "stored as given";
  }
  for (std::string bad : {"dl", "./dl", "-x", "file:///etc", "http://x", "~user/dl"}) {
    auto s = bind_.SetDownloadDir(bad);
    ASSERT_FALSE(s.has_value()) << bad;
    EXPECT_EQ(s.error().Message(), "下载目录必须是绝对路径: " + bad);
    EXPECT_EQ(*store::GetSetting("download_dir"), "") << "the stored value is unchanged";
  }
  if (old_home) {
    ::setenv("HOME", saved.c_str(), 1);
  } else {
    ::unsetenv("HOME");
  }
}

// Before SetBuildInfo, GetAppInfo reports dev defaults. Setting a version clears isDev, while the
// empty second argument leaves gitCommit as "unknown".
TEST_F(SettingsBindTest, AppInfoAndBoundOperations) {
  bridge::Registry r;
  bind_.Register(r);
  auto info = r.Call("SettingsBind.GetAppInfo", nlohmann::json::array());
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ((*info)["productName"], "Velmora");
  EXPECT_EQ((*info)["version"], "dev");
  EXPECT_EQ((*info)["isDev"], true);
  EXPECT_EQ((*info)["gitCommit"], "unknown");
  EXPECT_EQ((*info)["buildTime"], "unknown");
  EXPECT_EQ((*info)["os"], "linux");
#if defined(__x86_64__)
  EXPECT_EQ((*info)["arch"], "amd64");
#endif
  EXPECT_FALSE((*info)["runtimeVersion"].get<std::string>().empty());
  EXPECT_TRUE((*info)["shellVersion"].is_string());
  EXPECT_TRUE((*info)["userDataDir"].is_string());

  ASSERT_TRUE(r.Call("SettingsBind.SetBuildInfo", {"1.2.3", "", "2024-05-01"}).has_value());
  info = r.Call("SettingsBind.GetAppInfo", nlohmann::json::array());
  EXPECT_EQ((*info)["version"], "1.2.3");
  EXPECT_EQ((*info)["isDev"], false);
  EXPECT_EQ((*info)["gitCommit"], "unknown");
  EXPECT_EQ((*info)["buildTime"], "2024-05-01");

  auto refused = r.Call("SettingsBind.SetTerminalFontSize", {33});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Message(), "字体大小需在 8-32 之间");
  EXPECT_TRUE(r.Call("SettingsBind.SetTerminalFontSize", {16}).has_value());
  EXPECT_EQ(*r.Call("SettingsBind.GetTerminalFontSize", nlohmann::json::array()), 16);
  // A non-string argument to OpenDir is refused, through the registry's argument handling.
  EXPECT_FALSE(r.Call("SettingsBind.OpenDir", {42}).has_value());
  for (const char* name : {"SettingsBind.GetDownloadDir", "SettingsBind.SetDownloadDir",
                           "SettingsBind.OpenDir"}) {
    EXPECT_TRUE(r.Has(name)) << name;
  }
}
