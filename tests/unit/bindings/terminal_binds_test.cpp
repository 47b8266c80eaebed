// ConnectionBind and TerminalBind through the registry, as the page calls them.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include "bindings/connection_bind.h"
#include "bindings/recording_bind.h"
#include "bindings/terminal_bind.h"
#include "store/database.h"
#include "unit/store/store_fixture.h"

namespace bindings {
namespace {

using nlohmann::json;

// Host provider that knows only the id "h1" and returns a bare ssh host named web, with no address
// or credentials; every other id fails with a wrapped error, and the ConnectSSH test expects the
// bind to put its own prefix in front of that message.
class FakeHosts : public connection::HostProvider {
 public:
  core::Result<connection::Host> GetHost(const std::string& id) override {
    // Any id but h1 fails here, so ConnectSSH("nope") stops before an attempt exists and history_
    // stays empty.
    if (id != "h1")
      return core::FailWrap("获取主机失败", core::Error("sql: no rows in result set"));
    // The host carries only an id, a name and a type, so the SSH attempt made from it is expected
    // to fail, which lets the test see a failed attempt reported through the hook.
    connection::Host h;
    h.id = "h1";
    h.name = "web";
    h.type = "ssh";
    return h;
  }
};

// Fixture with a real store in a temporary folder, a connection Manager whose only dependency is
// FakeHosts, and both binds registered into one registry, so tests call operations by name with
// JSON argument arrays.
class BindsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The store must be open before anything is registered, since history and preset calls use it;
    // TearDown closes it so each test starts on a new file.
    ASSERT_TRUE(store::Init(dir_.File("velmora.db")));
    conn_.Register(reg_);
    term_.Register(reg_);
  }
  void TearDown() override { store::Close(); }

  core::Result<json> Call(const std::string& name, json args) { return reg_.Call(name, args); }

  testutil::TempDir dir_;
  core::Logger quiet_{nullptr, nullptr};
  // Each entry is (host id, status, error message) as the first ConnectionBind hook reports an SSH
  // attempt.
  std::vector<std::tuple<std::string, std::string, std::string>> history_;
  // Session ids passed to the third hook; after one Disconnect it holds exactly that session's id.
  std::vector<std::string> before_;
  // Members are built in declaration order, so quiet_ exists before the manager takes its address,
  // and m_ exists before both binds take it by reference.
  connection::Manager m_{nullptr, nullptr, nullptr, std::make_shared<FakeHosts>(), &quiet_};
  ConnectionBind conn_{
      m_, ConnectionBind::Hooks{[this](const std::string& h, const std::string& s,
                                       const std::string& e) { history_.emplace_back(h, s, e); },
                                nullptr,
                                {[this](const std::string& id) { before_.push_back(id); }}}};
  TerminalBind term_{m_};
  bridge::Registry reg_;
};

TEST_F(BindsTest, LocalSessionsThroughTheBridge) {
  auto id = Call("ConnectionBind.ConnectLocal", json::array());
  ASSERT_TRUE(id) << id.error().Message();
  std::string sid = id->get<std::string>();
  // Marks the session ready; the next call shows an unknown id is accepted without error too.
  EXPECT_TRUE(Call("ConnectionBind.SignalSessionReady", {sid}));
  EXPECT_TRUE(Call("ConnectionBind.SignalSessionReady", {"unknown"}))
      << "no-error operations always resolve";
  EXPECT_TRUE(Call("TerminalBind.ResizeTerminal", {sid, 100, 30}));
  // A 0×0 size is refused with an error, while 100×30 above is accepted.
  auto bad = Call("TerminalBind.ResizeTerminal", {sid, 0, 0});
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().Message().find("终端尺寸无效"), std::string::npos);
  EXPECT_TRUE(Call("TerminalBind.SendInput", {sid, "echo hi\n"}));
  // Attaching and detaching views, like SignalSessionReady, resolve even for ids that do not
  // exist.
  for (auto op : {"TerminalBind.AttachView", "TerminalBind.DetachView"}) {
    EXPECT_TRUE(Call(op, {sid}));
    EXPECT_TRUE(Call(op, {"unknown"}));
  }
  // AckOutput resolves for a real session and also for an unknown one with a negative count.
  EXPECT_TRUE(Call("TerminalBind.AckOutput", {sid, 5000}));
  EXPECT_TRUE(Call("TerminalBind.AckOutput", {"unknown", -3}));
  EXPECT_TRUE(Call("TerminalBind.SetActiveSession", {sid}));
  // The bind's choice is visible straight through the manager.
  EXPECT_EQ(m_.GetActiveSession().id, sid);

  // Reconnecting a local tab opens a new session and leaves the old one registered.
  auto again = Call("ConnectionBind.ReconnectSSH", {sid, "local:/bin/sh"});
  ASSERT_TRUE(again) << again.error().Message();
  // The reconnect returns a new id instead of reusing the old one.
  EXPECT_NE(again->get<std::string>(), sid);
  auto list = Call("ConnectionBind.GetSessions", json::array());
  ASSERT_TRUE(list);
  // Two sessions: the original tab and the one the reconnect opened.
  EXPECT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0]["hostId"], "local");
  EXPECT_TRUE((*list)[0]["isLocal"].get<bool>());

  // Disconnect runs the third hook with the session id, and a second Disconnect of the same id
  // fails with a message that names it.
  ASSERT_TRUE(Call("ConnectionBind.Disconnect", {sid}));
  EXPECT_EQ(before_, std::vector<std::string>{sid});
  auto gone = Call("ConnectionBind.Disconnect", {sid});
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().Message(), "会话不存在: " + sid);

  auto shells = Call("ConnectionBind.ListLocalShells", json::array());
  ASSERT_TRUE(shells);
  // At least one shell is listed, and its entry says whether it is available.
  ASSERT_FALSE(shells->empty());
  EXPECT_TRUE((*shells)[0].contains("available"));
}

TEST_F(BindsTest, AShellStartsInAGivenFolderAndTellsWhereItIs) {
  // File("") yields the temporary folder's own path, which may end in a slash.
  const std::string dir = dir_.File("");
  auto id = Call("ConnectionBind.ConnectLocalIn", {"/bin/sh", dir});
  ASSERT_TRUE(id) << id.error().Message();
  std::string sid = id->get<std::string>();
  // The query names sid twice plus an unknown id; the answer is an object keyed by session id, so
  // the duplicate collapses into one key.
  auto where = Call("TerminalBind.WorkingDirectories", {json::array({sid, "unknown", sid})});
  ASSERT_TRUE(where) << where.error().Message();
  // The reported folder has no trailing slash, so it is trimmed here: "/tmp/x/" becomes "/tmp/x",
  // while "/" stays as it is.
  std::string want = dir;
  while (want.size() > 1 && want.back() == '/') want.pop_back();
  EXPECT_EQ(*where, json({{sid, want}})) << "unknown ids are left out";
  // One id more than kMaxWorkdirQueries is refused as a whole, even though every id names a live
  // session.
  auto many = Call("TerminalBind.WorkingDirectories",
                   {json(std::vector<std::string>(kMaxWorkdirQueries + 1, sid))});
  ASSERT_FALSE(many);
  EXPECT_EQ(many.error().Message(), "会话过多（最多 1024 个）");
  ASSERT_TRUE(Call("ConnectionBind.Disconnect", {sid}));
}

TEST_F(BindsTest, SshHostsAreLoadedAndAttemptsRecorded) {
  // The error is the bind's prefix followed by FakeHosts's wrapped message, so only its start is
  // compared.
  auto missing = Call("ConnectionBind.ConnectSSH", {"nope"});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message().rfind("主机不存在: 获取主机失败: ", 0), 0u);
  EXPECT_TRUE(history_.empty());
  // h1 loads, so an attempt is made; the hook sees exactly one record with status "failed" and the
  // same message the caller receives.
  auto failed = Call("ConnectionBind.ConnectSSH", {"h1"});
  ASSERT_FALSE(failed);
  ASSERT_EQ(history_.size(), 1u);
  EXPECT_EQ(std::get<0>(history_[0]), "h1");
  EXPECT_EQ(std::get<1>(history_[0]), "failed");
  EXPECT_EQ(std::get<2>(history_[0]), failed.error().Message());
}

TEST_F(BindsTest, HistoryAndPresets) {
  // An empty command is dropped: after three calls s1 holds only "ls -la".
  EXPECT_TRUE(Call("TerminalBind.RecordCommand", {"s1", "local", ""}));
  EXPECT_TRUE(Call("TerminalBind.RecordCommand", {"s1", "local", "ls -la"}));
  EXPECT_TRUE(Call("TerminalBind.RecordCommand", {"s2", "local", "pwd"}));
  auto h = Call("TerminalBind.GetCommandHistory", {"s1"});
  ASSERT_TRUE(h);
  ASSERT_EQ(h->size(), 1u);
  EXPECT_EQ((*h)[0]["command"], "ls -la");
  EXPECT_EQ((*h)[0]["success"], true);
  EXPECT_EQ((*h)[0]["duration"], -1) << "how long a typed line ran is not known";
  EXPECT_TRUE((*h)[0].contains("timestamp"));
  // Clearing is per session, so s2 keeps its one entry.
  ASSERT_TRUE(Call("TerminalBind.ClearCommandHistory", {"s1"}));
  EXPECT_TRUE(Call("TerminalBind.GetCommandHistory", {"s1"})->empty());
  EXPECT_EQ(Call("TerminalBind.GetCommandHistory", {"s2"})->size(), 1u);

  // One case has an empty name, the other empty content; both get the same refusal.
  for (auto args : {json{"", "x", "k8s"}, json{"n", "", ""}}) {
    auto r = Call("TerminalBind.AddCommandPreset", args);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "命令名称和内容不能为空");
  }
  // The built-in count is read first, so the test does not depend on how many presets ship.
  size_t builtin = Call("TerminalBind.ListCommandPresets", json::array())->size();
  ASSERT_TRUE(Call("TerminalBind.AddCommandPreset", {"mine", "uptime", ""}));
  auto presets = Call("TerminalBind.ListCommandPresets", json::array());
  ASSERT_EQ(presets->size(), builtin + 1);
  // A preset the user adds is listed after the built-in ones.
  auto mine = presets->back();
  EXPECT_EQ(mine["name"], "mine");
  EXPECT_EQ(mine["builtin"], false);
  // Deleting a built-in preset resolves without error yet keeps it, as the final count shows.
  EXPECT_TRUE(Call("TerminalBind.DeleteCommandPreset", {(*presets)[0]["id"]}));  // built-in: kept
  EXPECT_TRUE(Call("TerminalBind.DeleteCommandPreset", {mine["id"]}));
  EXPECT_EQ(Call("TerminalBind.ListCommandPresets", json::array())->size(), builtin);
}

// Broadcast input through the registry to real local shells, with the output they print.
class BroadcastTest : public ::testing::Test {
 protected:
  // The listener keeps only "terminal:output:" events of type "data" (rfind at 0 is a prefix test)
  // and appends their text per session under mu_, waking every waiter.
  void SetUp() override {
    listener_ = em_.Listen([this](const std::string& name, const json& data) {
      if (name.rfind("terminal:output:", 0) != 0 || data.value("type", "") != "data") return;
      std::lock_guard lk(mu_);
      text_[data["sessionId"].get<std::string>()] += data["data"].get<std::string>();
      cv_.notify_all();
    });
    term_.Register(reg_);
    recordings_.Register(reg_);
  }
  // Sessions are closed before the listener is removed.
  void TearDown() override {
    m_.CloseAll();
    em_.Unlisten(listener_);
  }

  // Opens a local /bin/sh and marks it ready; if that fails, the expectation is recorded and "" is
  // returned, so later calls see an unknown id.
  std::string Open() {
    auto id = m_.ConnectLocalWithShell("/bin/sh");
    EXPECT_TRUE(id) << (id ? "" : id.error().Message());
    m_.SignalReady(id.value_or(""));
    return id.value_or("");
  }
  // Waits up to 15 s, re-checking the predicate after each notify; returns false on timeout
  // instead of hanging.
  bool WaitText(const std::string& sid, const std::string& needle) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, std::chrono::seconds(15),
                        [&] { return text_[sid].find(needle) != std::string::npos; });
  }
  // Returns a copy taken under the lock, so the listener may keep appending meanwhile.
  std::string Text(const std::string& sid) {
    std::lock_guard lk(mu_);
    return text_[sid];
  }
  core::Result<json> Call(const std::string& name, json args) { return reg_.Call(name, args); }

  core::Logger quiet_{nullptr, nullptr};
  bridge::Emitter em_;
  uint64_t listener_ = 0;
  std::mutex mu_;  // guards text_
  std::condition_variable cv_;
  std::map<std::string, std::string> text_;
  connection::Manager m_{&em_, nullptr, nullptr, nullptr, &quiet_};
  testutil::TempDir dir_;
  // Recordings go into a subfolder of dir_; declared after em_, dir_ and m_, which it uses, and
  // before the two binds that hold it.
  recording::Recorder recorder_{em_, dir_.File("recordings"), m_.Lifetime()};
  TerminalBind term_{m_, &recorder_};
  RecordingBind recordings_{recorder_};
  bridge::Registry reg_;
};

TEST_F(BroadcastTest, ReachesEveryMemberOnceSkipsLockedAndEnded) {
  std::string a = Open(), b = Open(), c = Open();
  m_.LockSession(b);
  // $((..)) is computed by the shell: the marker shows in the output, never in the echo.
  auto r = Call("TerminalBind.SendInputMany", {json{a, b, "gone", c, a}, "echo bc-$((6*7))\n"});
  // Result: sent lists a and c, with the repeated a dropped; skipped lists b as locked and "gone"
  // as ended, with a message naming it.
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ((*r)["sent"], (json{a, c})) << "each member once, in the order asked";
  ASSERT_EQ((*r)["skipped"].size(), 2u);
  EXPECT_EQ((*r)["skipped"][0]["sessionId"], b);
  EXPECT_EQ((*r)["skipped"][0]["reason"], "locked");
  EXPECT_EQ((*r)["skipped"][1]["sessionId"], "gone");
  EXPECT_EQ((*r)["skipped"][1]["reason"], "ended");
  EXPECT_EQ((*r)["skipped"][1]["message"], "会话不存在: gone");
  EXPECT_TRUE(WaitText(a, "bc-42"));
  EXPECT_TRUE(WaitText(c, "bc-42"));

  // Once unlocked it takes input again; the broadcast it missed never arrives late.
  m_.UnlockSession(b);
  // After the unlock, a broadcast to b alone is sent.
  auto later = Call("TerminalBind.SendInputMany", {json{b}, "echo after-$((1+1))\n"});
  ASSERT_TRUE(later);
  EXPECT_EQ((*later)["sent"], json{b});
  ASSERT_TRUE(WaitText(b, "after-2")) << json(Text(b)).dump();
  // b's output holds the new line but never the bc-42 broadcast it missed while locked.
  EXPECT_EQ(Text(b).find("bc-42"), std::string::npos);

  // A lone Ctrl+C reaches a locked member, as it does typed into it alone (the terminal
  // echoes it as ^C).
  m_.LockSession(b);
  auto intr = Call("TerminalBind.SendInputMany", {json{b}, "\x03"});
  ASSERT_TRUE(intr);
  EXPECT_EQ((*intr)["sent"], json{b});
  EXPECT_TRUE(WaitText(b, "^C"));

  // A member that closed is reported as ended; the others still get the input.
  ASSERT_TRUE(m_.Disconnect(c));
  auto after_close = Call("TerminalBind.SendInputMany", {json{a, c}, "echo two-$((1+1))\n"});
  ASSERT_TRUE(after_close);
  // Only a gets the input; c is reported as ended.
  EXPECT_EQ((*after_close)["sent"], json{a});
  EXPECT_EQ((*after_close)["skipped"][0]["reason"], "ended");
  EXPECT_TRUE(WaitText(a, "two-2"));
}

TEST_F(BroadcastTest, BoundsOnTargetsAndData) {
  json many = json::array();
  // Exactly kMaxBroadcastTargets ids of sessions that do not exist are accepted, and each one
  // comes back as skipped.
  for (size_t i = 0; i < kMaxBroadcastTargets; ++i) many.push_back("s" + std::to_string(i));
  auto at_limit = Call("TerminalBind.SendInputMany", {many, "x"});
  ASSERT_TRUE(at_limit) << at_limit.error().Message();
  EXPECT_EQ((*at_limit)["skipped"].size(), kMaxBroadcastTargets);
  many.push_back("one-more");
  struct Case {
    json args;
    std::string error;  // "" when accepted
  };
  // Cases: one target too many, data one byte over the size limit, data exactly at the limit with
  // no targets, empty data, a first argument that is not an array, and an array of numbers.
  const Case cases[] = {
      {{many, "x"}, "广播目标过多（最多 64 个）"},
      {{json::array(), std::string(kMaxBroadcastBytes + 1, 'x')}, "广播内容过大（最多 4 MiB）"},
      {{json::array(), std::string(kMaxBroadcastBytes, 'x')}, ""},
      {{json{"s1"}, ""}, ""},  // nothing to send: nothing sent, nothing skipped
      {{"s1", "x"}, "参数 1 无法解析"},
      {{json{1, 2}, "x"}, "参数 1 无法解析"},
  };
  for (const auto& c : cases) {
    auto r = Call("TerminalBind.SendInputMany", c.args);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error().Message();
      EXPECT_TRUE((*r)["sent"].empty());
      EXPECT_TRUE((*r)["skipped"].empty());
    } else {
      // Refusals are matched by prefix, since a message may go on past the part shown here.
      ASSERT_FALSE(r) << c.args[0].dump();
      EXPECT_EQ(r.error().Message().rfind(c.error, 0), 0u) << r.error().Message();
    }
  }
}

// Recording a real shell through the bridge: its output and a resize land in the file.
TEST_F(BroadcastTest, RecordsASessionThroughTheBridge) {
  std::string a = Open();
  // StartRecording returns the file's path; StopRecording returns the same path.
  auto path = Call("TerminalBind.StartRecording", {a});
  ASSERT_TRUE(path) << path.error().Message();
  ASSERT_TRUE(Call("TerminalBind.SendInput", {a, "echo rec-$((2+3))\n"}));
  ASSERT_TRUE(WaitText(a, "rec-5"));
  ASSERT_TRUE(Call("TerminalBind.ResizeTerminal", {a, 100, 30}));
  auto stopped = Call("TerminalBind.StopRecording", {a});
  ASSERT_TRUE(stopped) << stopped.error().Message();
  EXPECT_EQ(*stopped, *path);

  // The file holds one JSON value per line: a header with version 3, the initial size and the
  // title "Local", then event arrays of [time, code, data].
  std::ifstream in(path->get<std::string>());
  std::string line;
  ASSERT_TRUE(std::getline(in, line));
  auto header = json::parse(line);
  EXPECT_EQ(header["version"], 3);
  EXPECT_EQ(header["term"]["cols"], connection::kInitialCols);
  EXPECT_EQ(header["title"], "Local");
  std::string output;
  bool resized = false;
  while (std::getline(in, line)) {
    auto e = json::parse(line);
    // Output may be split over many "o" events, so their texts are joined before searching.
    if (e[1] == "o") output += e[2].get<std::string>();
    // A resize is an "r" event whose data is "colsxrows".
    if (e[1] == "r") resized = e[2] == "100x30";
  }
  EXPECT_NE(output.find("rec-5"), std::string::npos);
  EXPECT_TRUE(resized);

  auto list = Call("RecordingBind.ListRecordings", json::array());
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0]["host"], "local");
  EXPECT_EQ((*list)[0]["path"], *path);
  EXPECT_TRUE((*list)[0]["duration"].is_number()) << "the list shows how long it lasted";
  // The player reads it back through the bridge, in bounded pieces of whole lines.
  auto piece = Call("RecordingBind.ReadRecording", {*path, 0, 1 << 20});
  ASSERT_TRUE(piece) << piece.error().Message();
  EXPECT_TRUE((*piece)["eof"]);
  EXPECT_EQ((*piece)["next"], (*piece)["size"]);
  EXPECT_EQ((*piece)["text"].get<std::string>().rfind("{\"version\":3,", 0), 0u);
  EXPECT_NE((*piece)["text"].get<std::string>().find("rec-5"), std::string::npos);
  // A negative offset is refused, and so is a path outside the recordings, which is reported as
  // not found.
  EXPECT_EQ(Call("RecordingBind.ReadRecording", {*path, -1, 10}).error().Message(), "读取范围无效");
  EXPECT_EQ(Call("RecordingBind.ReadRecording", {"/etc/passwd", 0, 10}).error().Message(),
            "录像不存在: /etc/passwd");

  auto unknown = Call("TerminalBind.StartRecording", {"nope"});
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().Message(), "会话不存在: nope");
}

}  // namespace
}  // namespace bindings
