// WorkspaceBind with real files in a temporary data directory and a real settings database.
#include "bindings/workspace_bind.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "bindings/recording_bind.h"
#include "store/database.h"
#include "store/settings_repo.h"
#include "unit/store/store_fixture.h"

namespace bindings {
namespace {

using nlohmann::json;

// Each test gets a fresh temporary directory, a settings database that SetUp opens in it and
// TearDown closes, and a WorkspaceBind registered in reg_, so tests call it by name as the bridge
// does.
class WorkspaceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(store::Init(dir_.File("velmora.db")));
    bind_.Register(reg_);
  }
  void TearDown() override { store::Close(); }

  void WriteRaw(const std::string& text) {
    // Binary mode with trunc writes the exact bytes, NULs and invalid bytes included, and drops
    // what the previous case left in the same file.
    std::ofstream(path_, std::ios::binary | std::ios::trunc) << text;
  }
  std::string ReadRaw() {
    std::ifstream in(path_, std::ios::binary);
    // The whole file is read byte for byte, so a comparison also catches extra or missing bytes.
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  core::Result<json> Call(const std::string& name, json args) { return reg_.Call(name, args); }

  // Members initialize in declaration order, so dir_ must come before path_ and path_ before
  // bind_, which is built from it.
  testutil::TempDir dir_;
  std::string path_ = dir_.File("workspace.json");
  WorkspaceBind bind_{path_};
  bridge::Registry reg_;
};

const std::string kValid =
    R"({"version":1,"tabs":[{"root":{"type":"pane","id":"p1"},"panes":{"p1":{"kind":"local"}}}]})";

TEST_F(WorkspaceTest, FilesThatAreReadOrIgnored) {
  // Before any write the file does not exist, and that is the only case giving found false; every
  // case below writes a file and gets found true.
  auto none = Call("WorkspaceBind.LoadWorkspace", json::array());
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, (json{{"found", false}, {"data", nullptr}, {"notice", ""}}));

  struct Case {
    std::string name;
    std::string text;
    std::string notice;  // "" when the workspace is read
  };
  // The same notice is expected for every malformed file, whatever made it unreadable.
  const std::string corrupt = "上次的工作区文件已损坏，已忽略";
  const Case cases[] = {
      {"valid", kValid, ""},
      {"an older field set is still read", R"({"version":1})", ""},
      {"truncated mid-way", kValid.substr(0, kValid.size() / 2), corrupt},
      {"empty (a crash before any write)", "", corrupt},
      {"not JSON", "\x01\x02garbage", corrupt},
      {"not an object", "[1,2]", corrupt},
      {"no version", R"({"tabs":[]})", corrupt},
      {"a version that is a text", R"({"version":"1"})", corrupt},
      {"version zero", R"({"version":0})", corrupt},
      {"a NUL after the value", std::string(R"({"version":1})") + '\0' + "x", corrupt},
      {"nested too deep",
       std::string(R"({"version":1,"x":)") + std::string(100, '[') + std::string(100, ']') + "}",
       corrupt},
      {"from a newer version", R"({"version":2,"tabs":[]})",
       "上次的工作区来自更新版本的 Velmora，已忽略"},
      {"10 MB", R"({"version":1,"pad":")" + std::string(10 * 1000 * 1000, 'x') + "\"}",
       "上次的工作区文件过大，已忽略"},
  };
  // The cases share one path and run in order; WriteRaw truncates before each, so none sees
  // another's bytes.
  for (const auto& c : cases) {
    WriteRaw(c.text);
    auto r = Call("WorkspaceBind.LoadWorkspace", json::array());
    ASSERT_TRUE(r) << c.name;
    EXPECT_TRUE((*r)["found"].get<bool>()) << c.name;
    EXPECT_EQ((*r)["notice"], c.notice) << c.name;
    // An empty notice means the file was accepted, and its data must equal the parsed file text
    // exactly.
    if (c.notice.empty()) {
      EXPECT_EQ((*r)["data"], json::parse(c.text)) << c.name;
    } else {
      EXPECT_TRUE((*r)["data"].is_null()) << c.name;
    }
  }
}

TEST_F(WorkspaceTest, SavesWholeOwnerOnlyAndRefusesWhatItCouldNotReadBack) {
  WriteRaw(kValid);
  const std::string next = R"({"version":1,"tabs":[]})";
  ASSERT_TRUE(Call("WorkspaceBind.SaveWorkspace", {next}));
  EXPECT_EQ(ReadRaw(), next);
  struct stat st {};
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  // Masking with 0777 keeps only the permission bits; the file was first made by WriteRaw with
  // default permissions, so 0600 shows the save set them.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(std::filesystem::exists(path_ + ".tmp")) << "the temporary file was renamed";

  struct Case {
    std::string text;
    std::string error;
  };
  // Each refused text is unparsable, not an object, from a newer version or, in the last case,
  // longer than kMaxWorkspaceBytes by the size of its JSON wrapper.
  const Case refused[] = {
      {"{", "工作区格式无效"},
      {R"({"version":2})", "工作区格式无效"},
      {"[]", "工作区格式无效"},
      {R"({"version":1,"pad":")" + std::string(kMaxWorkspaceBytes, 'x') + "\"}",
       "工作区过大（最多 1024 KiB）"},
  };
  for (const auto& c : refused) {
    auto r = Call("WorkspaceBind.SaveWorkspace", {c.text});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), c.error);
    EXPECT_EQ(ReadRaw(), next) << "a refused save leaves the file as it was";
  }

  // A data directory that cannot be written: the save fails with the reason, nothing is lost.
  WorkspaceBind gone{dir_.File("missing/dir/workspace.json")};
  auto failed = gone.SaveWorkspace(next);
  ASSERT_FALSE(failed);
  // rfind with position 0 tests for a prefix; the rest of the message is the system's reason and
  // varies.
  EXPECT_EQ(failed.error().Message().rfind("保存工作区失败: ", 0), 0u) << failed.error().Message();
}

TEST_F(WorkspaceTest, RestoreModeSetting) {
  // The database is new for each test, so nothing is stored yet and the default is returned.
  EXPECT_EQ(*Call("WorkspaceBind.GetRestoreMode", json::array()), "ask");
  for (const char* mode : {"always", "never", "ask"}) {
    ASSERT_TRUE(Call("WorkspaceBind.SetRestoreMode", {mode}));
    EXPECT_EQ(*Call("WorkspaceBind.GetRestoreMode", json::array()), mode);
  }
  auto bad = Call("WorkspaceBind.SetRestoreMode", {"sometimes"});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "未知的工作区恢复方式: sometimes");
}

// The "录制会话" settings sit in the same settings table (off until turned on): one for local
// shells, one per saved host.
TEST_F(WorkspaceTest, RecordSessionsSetting) {
  bridge::Emitter em;
  // The recordings directory sits inside the fresh temporary directory, so the list below starts
  // empty.
  recording::Recorder rec(em, dir_.File("recordings"), core::Context::Background());
  RecordingBind bind(rec);
  bind.Register(reg_);
  EXPECT_EQ(*Call("RecordingBind.GetRecordSessions", json::array()), false);
  ASSERT_TRUE(Call("RecordingBind.SetRecordSessions", {true}));
  EXPECT_EQ(*Call("RecordingBind.GetRecordSessions", json::array()), true);
  ASSERT_TRUE(Call("RecordingBind.SetRecordSessions", {false}));
  EXPECT_EQ(*Call("RecordingBind.GetRecordSessions", json::array()), false);
  // A truthy string is still refused; only a JSON boolean is accepted.
  EXPECT_FALSE(Call("RecordingBind.SetRecordSessions", {"yes"})) << "a boolean only";
  EXPECT_TRUE(Call("RecordingBind.ListRecordings", json::array())->empty());

  auto hosts = [&] { return *Call("RecordingBind.ListRecordHosts", json::array()); };
  EXPECT_EQ(hosts(), json::array());
  struct Step {
    json args;
    json want;          // the list after the call
    std::string error;  // "" when accepted
  };
  // Steps apply in order and each want is the list after that step: turning h9 off changes
  // nothing, and the refused empty and 129-character ids leave the list as it was.
  const Step steps[] = {
      {{"h1", true}, {"h1"}, ""},           {{"h2", true}, {"h1", "h2"}, ""},
      {{"h1", true}, {"h1", "h2"}, ""},  // once only
      {{"h1", false}, {"h2"}, ""},          {{"h9", false}, {"h2"}, ""},
      {{"", true}, {"h2"}, "主机标识无效"}, {{std::string(129, 'x'), true}, {"h2"}, "主机标识无效"},
  };
  for (const auto& s : steps) {
    auto r = Call("RecordingBind.SetRecordHost", s.args);
    if (s.error.empty()) {
      EXPECT_TRUE(r) << s.args.dump();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Message(), s.error);
    }
    EXPECT_EQ(hosts(), s.want) << s.args.dump();
  }
  // A list damaged on disk reads as none, and the next change starts it anew.
  ASSERT_TRUE(store::SetSetting("record_sessions_hosts", "{\"not\":\"a list\"}"));
  EXPECT_EQ(hosts(), json::array());
  // After the damaged value, the change starts from an empty list, so only h3 remains and h2 is
  // gone.
  ASSERT_TRUE(Call("RecordingBind.SetRecordHost", {"h3", true}));
  EXPECT_EQ(hosts(), json{"h3"});
}

}  // namespace
}  // namespace bindings
