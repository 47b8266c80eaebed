// The engine's waits and registries with a short consent wait: a question nobody answers,
// an answer that comes too late, and two requests on one session key; and what a turn's runs
// do to the user's own terminal (a real session manager with a local shell): nothing typed
// after a background run, no visible run into an agent's locked terminal, no command with
// control characters, the heading after a switch to the terminal, output redacted for the
// model. The real client talks to the scripted service; records go to a real SQLite file
// through the app's adapters.
#include "ai/engine.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include "app/ai_wiring.h"
#include "app/providers.h"
#include "connection/session_manager.h"
#include "store/ai_repo.h"
#include "support/chat_service.h"
#include "unit/store/store_fixture.h"

namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

// Every event the engine emitted, in order.
class Seen {
 public:
  explicit Seen(bridge::Emitter& e) {
    e.Listen([this](const std::string& name, const json& data) {
      std::lock_guard lk(mu_);
      all_.push_back({{"name", name}, {"data", data}});
      cv_.notify_all();
    });
  }
  json Wait(const std::string& name) {
    std::unique_lock lk(mu_);
    json found;
    cv_.wait_for(lk, 60s, [&] {
      for (auto& e : all_) {
        if (e["name"] == name) found = e;
      }
      return !found.is_null();
    });
    return found;
  }
  std::vector<json> Named(const std::string& name) {
    std::lock_guard lk(mu_);
    std::vector<json> out;
    for (auto& e : all_) {
      if (e["name"] == name) out.push_back(e["data"]);
    }
    return out;
  }
  std::vector<std::string> Phases(const std::string& stream) {
    std::lock_guard lk(mu_);
    std::vector<std::string> out;
    for (auto& e : all_) {
      if (e["name"] == "ai:chat:round:" + stream) out.push_back(e["data"]["phase"]);
    }
    return out;
  }

 private:
  std::mutex mu_;  // guards all_
  std::condition_variable cv_;
  std::vector<json> all_;
};

class EngineWaits : public testutil::StoreTest {
 protected:
  void SetUp() override {
    testutil::StoreTest::SetUp();
    ASSERT_TRUE(svc_.ok());
    ai::Engine::Deps d;
    d.client = &client_;
    d.vault = &vault_;
    d.store = &store_;
    d.policy = &policy_;
    d.executor = &executor_;
    d.emitter = &emitter_;
    engine_ = std::make_unique<ai::Engine>(d, ai::Engine::Limits{300ms, 64 * 1024});
    connection::PtyExecTiming t;
    t.poll = 20ms;
    t.quiet = 300ms;
    sessions_.SetPtyExecTiming(t);
  }
  // The engine again with a consent wait no test runs into.
  void PatientEngine() {
    ai::Engine::Deps d;
    d.client = &client_;
    d.vault = &vault_;
    d.store = &store_;
    d.policy = &policy_;
    d.executor = &executor_;
    d.emitter = &emitter_;
    engine_ = std::make_unique<ai::Engine>(d, ai::Engine::Limits{60s, 64 * 1024});
  }
  // A default configuration answering from the script queue name.
  void UseScript(const std::string& name, const std::vector<std::string>& replies,
                 bool sanitize = true) {
    svc_.Script(name, replies);
    store::AiConfig c;
    c.provider = sanitize ? "custom" : "ollama";
    c.base_url = svc_.Base("script-" + name);
    c.model = "m";
    c.is_default = true;
    c.sanitize = sanitize;
    ASSERT_TRUE(store::SaveAiConfig(c));
  }
  // A local shell session whose output flows.
  std::string LocalShell() {
    auto sid = sessions_.ConnectLocal();
    EXPECT_TRUE(sid.has_value()) << sid.error().Message();
    if (!sid) return "";
    sessions_.SignalReady(*sid);
    EXPECT_TRUE(WaitPrompt(*sid)) << Screen(*sid);
    return *sid;
  }
  std::string Screen(const std::string& sid) {
    auto out = sessions_.RecentOutput(sid, 0);
    return out ? *out : "";
  }
  // Waits until the shell shows its prompt (typing earlier would go to the terminal before
  // the line editor reads it).
  bool WaitPrompt(const std::string& sid) {
    for (auto until = std::chrono::steady_clock::now() + 30s;
         std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(20ms)) {
      std::string s = Screen(sid);
      while (!s.empty() && (s.back() == ' ' || s.back() == '\n' || s.back() == '\r')) s.pop_back();
      if (!s.empty() && (s.back() == '$' || s.back() == '#')) return true;
    }
    return false;
  }
  // Waits until the session's output shows text.
  bool WaitScreen(const std::string& sid, const std::string& text) {
    for (auto until = std::chrono::steady_clock::now() + 30s;
         std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(20ms)) {
      if (Screen(sid).find(text) != std::string::npos) return true;
    }
    return false;
  }
  core::Result<ai::ChatResult> Chat(const std::string& key, const std::string& stream) {
    return engine_->Chat(core::Context::Background(), {{"user", "go"}}, "", "local", key, "",
                         stream);
  }
  std::string LastUserMessage() {
    auto reqs = svc_.Requests();
    json body = json::parse(reqs.back()["body"].get<std::string>());
    return body["messages"].back()["content"];
  }

  testing_support::ChatService svc_;
  ai::Client client_;
  vault::Vault vault_;
  app::dbAiEngineStore store_;
  app::dbHostPolicyReader policy_;
  bridge::Emitter emitter_;
  Seen seen_{emitter_};
  core::Logger quiet_{nullptr, nullptr};
  connection::Manager sessions_{nullptr, nullptr, nullptr, nullptr, &quiet_};
  ai::SessionCommandExecutor executor_{sessions_};
  std::unique_ptr<ai::Engine> engine_;
};

TEST_F(EngineWaits, UnansweredQuestionIsARefusalAndALateAnswerChangesNothing) {
  UseScript("timeout", {"<command>\nrm -rf /tmp/velmora-never\n</command>", "已跳过"});
  svc_.ClearRequests();
  auto r = Chat("", "s-timeout");
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ(r->response, "已跳过");
  EXPECT_NE(LastUserMessage().find("$ rm -rf /tmp/velmora-never\n[用户选择跳过执行该命令]"),
            std::string::npos);
  EXPECT_EQ(seen_.Phases("s-timeout"), (std::vector<std::string>{"thinking", "executing", "confirm",
                                                                 "executing", "thinking", "done"}));
  EXPECT_EQ(engine_->PendingConfirms(), 0u);
  json ask = seen_.Wait("ai:command:confirm:s-timeout");
  engine_->RespondCommandConfirm(ask["data"]["confirmId"], true);  // too late: ignored
  EXPECT_EQ(engine_->PendingConfirms(), 0u);
  EXPECT_EQ(engine_->RegisteredCancels(), 0u);
  // Nothing was consented, so nothing was logged.
  EXPECT_TRUE(testutil::Column("SELECT id FROM ai_call_log").empty());
}

TEST_F(EngineWaits, TheEndOfOneRequestLeavesALaterOneOnTheSameKeyCancellable) {
  UseScript("first", {"<command>\nreboot\n</command>", "第一轮结束"});
  auto first = std::async(std::launch::async, [&] { return Chat("k1", "s-first"); });
  json ask = seen_.Wait("ai:command:confirm:s-first");
  ASSERT_FALSE(ask.is_null());
  // A second request on the same key takes the registration over.
  store::AiConfig slow;
  slow.provider = "custom";
  slow.base_url = svc_.Base("slow");
  slow.model = "slow";
  ASSERT_TRUE(store::SaveAiConfig(slow));
  auto second = std::async(std::launch::async, [&] {
    return engine_->Chat(core::Context::Background(), {{"user", "go"}}, "", "local", "k1", slow.id,
                         "s-second");
  });
  ASSERT_FALSE(seen_.Wait("ai:chat:delta:s-second").is_null());
  engine_->RespondCommandConfirm(ask["data"]["confirmId"], false);
  ASSERT_TRUE(first.get().has_value());
  // The first request's end did not take the second one's registration with it.
  EXPECT_EQ(engine_->RegisteredCancels(), 1u);
  EXPECT_TRUE(engine_->CancelChat("k1"));
  auto r = second.get();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "AI 调用失败: 读取流式响应失败: context canceled");
  EXPECT_EQ(engine_->RegisteredCancels(), 0u);
}

TEST_F(EngineWaits, ShutdownEndsAWaitAndRefusesLaterRequests) {
  UseScript("shutdown", {"<command>\nshutdown -h now\n</command>"});
  auto turn = std::async(std::launch::async, [&] { return Chat("k2", "s-shutdown"); });
  ASSERT_FALSE(seen_.Wait("ai:command:confirm:s-shutdown").is_null());
  engine_->Shutdown();
  auto r = turn.get();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "context canceled");
  EXPECT_EQ(engine_->PendingConfirms(), 0u);
  EXPECT_EQ(engine_->RegisteredCancels(), 0u);
  auto later = Chat("k3", "s-later");
  ASSERT_FALSE(later.has_value());
  EXPECT_EQ(later.error().Message(), "AI 调用失败: context canceled");
}

}  // namespace

namespace {

TEST_F(EngineWaits, ARunNeverPressesEnterInTheUsersTerminal) {
  const std::string sid = LocalShell();
  ASSERT_FALSE(sid.empty());
  // The user has typed a line and not submitted it.
  ASSERT_TRUE(sessions_.SendInput(sid, "echo typed''-not-sent").has_value());
  ASSERT_TRUE(WaitScreen(sid, "typed''-not-sent"));
  UseScript("enter", {"<command>\necho from-agent\n</command>", "好"});
  auto r = Chat(sid, "s-enter");
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_NE(LastUserMessage().find("$ echo from-agent\nfrom-agent\n"), std::string::npos);
  // The shell reads its input in order: had anything pressed Enter, the typed line would
  // have run before this one.
  // Ctrl+U drops the typed line (in the line editor and in a plain tty alike).
  ASSERT_TRUE(sessions_
                  .SendInput(sid,
                             "\x15"
                             "echo end''-mark\r")
                  .has_value());
  ASSERT_TRUE(WaitScreen(sid, "end-mark")) << Screen(sid);
  EXPECT_EQ(Screen(sid).find("typed-not-sent"), std::string::npos) << Screen(sid);
}

TEST_F(EngineWaits, VisibleRunsWaitForAnAgentsLockAndTheHeadingFollowsTheRerun) {
  PatientEngine();
  const std::string sid = LocalShell();
  ASSERT_FALSE(sid.empty());
  // A background run that needs a password asks to switch; approved, it runs again in the
  // terminal and the heading says so.
  UseScript("switch", {"<command>\necho 'Permission denied'; false\n</command>", "好"});
  auto turn = std::async(std::launch::async, [&] { return Chat(sid, "s-switch"); });
  json ask = seen_.Wait("ai:command:pty-switch:s-switch");
  ASSERT_FALSE(ask.is_null());
  engine_->RespondPtySwitch(ask["data"]["confirmId"], true);
  auto r = turn.get();
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ(engine_->ExecMode(), ai::Engine::Exec::kPty);
  EXPECT_EQ(seen_.Phases("s-switch"), (std::vector<std::string>{"thinking", "executing", "confirm",
                                                                "executing", "thinking", "done"}));
  for (const json& round : seen_.Named("ai:chat:round:s-switch")) {
    if (round["phase"] == "confirm") {
      EXPECT_EQ(round["round"], 1) << round.dump();
    }
  }
  EXPECT_NE(LastUserMessage().find("Permission denied"), std::string::npos);

  // An outside agent's command holds the terminal: nothing is typed into it.
  sessions_.LockSession(sid);
  UseScript("locked", {"<command>\necho agent''-typed\n</command>", "好"});
  r = Chat(sid, "s-locked");
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_NE(LastUserMessage().find(std::string(ai::kSessionLockedByAgent)), std::string::npos)
      << LastUserMessage();
  sessions_.UnlockSession(sid);
  EXPECT_EQ(Screen(sid).find("agent''-typed"), std::string::npos);
}

TEST_F(EngineWaits, CommandsWithControlCharactersAreRefusedBeforeRating) {
  PatientEngine();
  const std::string sid = LocalShell();
  ASSERT_FALSE(sid.empty());
  // Each would look harmless to a rating of the text and do something else at a prompt.
  const std::pair<const char*, std::string> cases[] = {
      {"del", "echo ok\x7f\x7f\x7f\x7f\x7f\x7frm -rf /tmp/velmora-ctl"},
      {"ctrl-a", "/tmp/velmora-ctl\x01rm -rf "},
      {"cr", "echo ctl-ran\recho second"},
      {"esc", "echo ctl-ran\x1b[A"},
  };
  for (const std::string mode : {"background", "pty"}) {
    engine_->SetExecMode(mode == "pty" ? ai::Engine::Exec::kPty : ai::Engine::Exec::kBackground);
    for (const auto& [name, cmd] : cases) {
      const std::string stream = "s-ctl-" + mode + "-" + name;
      SCOPED_TRACE(stream);
      UseScript(stream, {"<command>\n" + cmd + "\n</command>", "好"});
      auto r = Chat(sid, stream);
      ASSERT_TRUE(r.has_value()) << r.error().Message();
      EXPECT_NE(LastUserMessage().find("[执行错误: 命令包含控制字符]"), std::string::npos)
          << LastUserMessage();
      EXPECT_TRUE(seen_.Named("ai:command:confirm:" + stream).empty());
      auto execs = seen_.Named("ai:command:exec:" + stream);
      ASSERT_EQ(execs.size(), 1u);
      EXPECT_EQ(execs[0]["error"], "命令包含控制字符");
    }
  }
  EXPECT_EQ(Screen(sid).find("ctl"), std::string::npos) << "nothing was typed";
  // A one-shot suggestion is refused too: it would be filled into the terminal.
  UseScript("nl-ctl", {"ls\x01 -la"});
  auto nl = engine_->NaturalLanguageToCommand(core::Context::Background(), "列出文件", "", "local",
                                              sid, "s-nl-ctl");
  ASSERT_FALSE(nl.has_value());
  EXPECT_EQ(nl.error().Message(), "命令包含控制字符");
}

TEST_F(EngineWaits, OutputGoesToTheModelRedactedWhenTheConfigurationSaysSo) {
  PatientEngine();
  testutil::TempDir dir;
  std::ofstream(dir.File("notes.txt"))
      << "-----BEGIN OPENSSH PRIVATE KEY-----\nb3BlbnNzaC1rZXktdjE\n"
         "-----END OPENSSH PRIVATE KEY-----\ntoken=tok-5ecret password=pw-5ecret\n"
         "Authorization: Bearer eyJ5ecret\n";
  std::ofstream(dir.File("cut.txt"))
      << "-----BEGIN RSA PRIVATE KEY-----\nMIIEcut5ecret\nMIIEmore5ecret\n";
  const std::string reply = "<command>\ncat " + dir.File("notes.txt") +
                            "\n</command>\n<command>\nhead -n 2 " + dir.File("cut.txt") +
                            "\n</command>";
  for (bool sanitize : {true, false}) {
    SCOPED_TRACE(sanitize);
    const std::string stream = sanitize ? "s-redact-on" : "s-redact-off";
    UseScript(stream, {reply, "好"}, sanitize);
    auto r = Chat("", stream);
    ASSERT_TRUE(r.has_value()) << r.error().Message();
    const std::string sent = LastUserMessage();
    for (const char* secret :
         {"b3BlbnNz", "tok-5ecret", "pw-5ecret", "eyJ5ecret", "MIIEcut5ecret"}) {
      EXPECT_EQ(sent.find(secret) == std::string::npos, sanitize) << secret << "\n" << sent;
    }
    if (sanitize) {
      EXPECT_NE(sent.find("[PRIVATE_KEY_REDACTED]\ntoken=[REDACTED] password=[REDACTED]\n"
                          "Authorization: Bearer [REDACTED]"),
                std::string::npos)
          << sent;
    }
    // The panel shows the user's own output as it came.
    auto execs = seen_.Named("ai:command:exec:" + stream);
    ASSERT_EQ(execs.size(), 4u);
    EXPECT_NE(execs[1]["output"].get<std::string>().find("tok-5ecret"), std::string::npos);
  }
}

TEST_F(EngineWaits, StopEndsTheTurnByItsOwnKey) {
  PatientEngine();
  UseScript("own-key", {"<command>\nreboot\n</command>"});
  auto turn = std::async(std::launch::async, [&] { return Chat("tab-a", "s-own-key"); });
  ASSERT_FALSE(seen_.Wait("ai:command:confirm:s-own-key").is_null());
  // The panel has moved to another tab since: its session has nothing to stop.
  EXPECT_FALSE(engine_->CancelChat("tab-b"));
  EXPECT_EQ(engine_->RegisteredCancels(), 1u);
  EXPECT_TRUE(engine_->CancelChat("s-own-key"));
  auto r = turn.get();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "context canceled");
  EXPECT_EQ(engine_->RegisteredCancels(), 0u);
  EXPECT_EQ(engine_->PendingConfirms(), 0u);
}

}  // namespace
