// The assistant as the page drives it: the shipped program in serve mode, bound calls over
// /bridge/call and events from /bridge/events, a real local shell and the test sshd, and the
// scripted chat-completions service standing in for the model.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <regex>
#include <thread>

#include "fixtures/sshd/sshd_fixture.h"
#include "support/chat_service.h"
#include "support/serve_app.h"
#include "support/strict_utf8.h"
#include "unit/store/store_fixture.h"

namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;
using testing_support::ChatService;
using testing_support::ServeApp;

const std::string kKey = "sk-agent-7f3e9a1c5b2d4e6f";

class AgentBridge : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    home_ = new testutil::TempDir();
    svc_ = new ChatService();
    app_ = new ServeApp(VELMORA_BINARY, home_->path());
    if (app_->ok()) {
      app_->Call("VaultBind.SetupMasterPassword", json::array({"correct horse battery"}));
    }
  }
  static void TearDownTestSuite() {
    delete app_;
    delete svc_;
    delete home_;
  }
  void SetUp() override {
    ASSERT_TRUE(svc_->ok()) << "the scripted chat service did not start";
    ASSERT_TRUE(app_->ok()) << "velmora --serve did not start";
  }

  // The result of a call that must succeed.
  // Arguments are listed positionally (a one-element list stays a list).
  static json Ok(const std::string& name, std::initializer_list<json> args = {}) {
    json r = app_->Call(name, json::array_t(args));
    EXPECT_EQ(r["ok"], true) << name << ": " << r.dump();
    return r.value("result", json());
  }
  // The error text of a call that must fail.
  static std::string Err(const std::string& name, std::initializer_list<json> args = {}) {
    return ErrArgs(name, json::array_t(args));
  }
  static std::string ErrArgs(const std::string& name, const json& args) {
    json r = app_->Call(name, args);
    EXPECT_EQ(r["ok"], false) << name << ": " << r.dump();
    return r.value("error", std::string());
  }

  // Saves a configuration for one reply shape; answers its id.
  static std::string Config(const std::string& provider, const std::string& base,
                            const std::string& key = "", bool is_default = false) {
    return Ok("AiBind.SaveAiConfig", {json{{"id", ""},
                                           {"provider", provider},
                                           {"baseUrl", base},
                                           {"apiKey", key},
                                           {"model", "m-" + provider},
                                           {"temperature", 0},
                                           {"maxTokens", 0},
                                           {"isDefault", is_default},
                                           {"sanitize", false}}});
  }

  static std::string NewStream() {
    static int n = 0;
    return "stream-" + std::to_string(++n);
  }

  static json Chat(const std::string& text, const std::string& host, const std::string& session,
                   const std::string& config, const std::string& stream) {
    return app_->Call("AiBind.Chat",
                      json::array({json::array({{{"role", "user"}, {"content", text}}}),
                                   "测试主机 10.1.2.3", host, session, config, stream}));
  }

  // The phases of a finished turn. The call's answer can overtake its last events on the event
  // stream, so this waits for the turn's closing phase first.
  static std::vector<std::string> Phases(const std::string& stream) {
    app_->WaitEvent([&](const json& e) {
      return e["name"] == "ai:chat:round:" + stream &&
             (e["data"]["phase"] == "done" || e["data"]["phase"] == "error");
    });
    std::vector<std::string> out;
    for (auto& e : app_->EventsNamed("ai:chat:round:" + stream)) out.push_back(e["data"]["phase"]);
    return out;
  }

  static std::string LocalSession() {
    std::string sid = Ok("ConnectionBind.ConnectLocal");
    Ok("ConnectionBind.SignalSessionReady", {sid});
    return sid;
  }

  static testutil::TempDir* home_;
  static ChatService* svc_;
  static ServeApp* app_;
};
testutil::TempDir* AgentBridge::home_ = nullptr;
ChatService* AgentBridge::svc_ = nullptr;
ServeApp* AgentBridge::app_ = nullptr;

// Every file the program wrote, as one text (the database holds only the sealed key).
std::string AllWrittenText(const std::string& dir) {
  std::string all;
  for (auto& f : std::filesystem::recursive_directory_iterator(dir)) {
    if (!f.is_regular_file()) continue;
    std::ifstream in(f.path(), std::ios::binary);
    all += std::string(std::istreambuf_iterator<char>(in), {});
  }
  return all;
}

TEST_F(AgentBridge, ConfigurationKeyStaysInsideTheBackend) {
  std::string id = Config("openai", svc_->Base("hello"), kKey);
  json list = Ok("AiBind.ListAiConfigs");
  ASSERT_TRUE(list.is_array());
  json mine;
  for (auto& c : list) {
    if (c["id"] == id) mine = c;
  }
  ASSERT_FALSE(mine.is_null()) << list.dump();
  EXPECT_EQ(mine["sanitize"], true) << "redaction stays on for a provider other than ollama";
  std::set<std::string> keys;
  for (auto& [k, v] : mine.items()) keys.insert(k);
  EXPECT_EQ(keys,
            (std::set<std::string>{"id", "provider", "baseUrl", "model", "temperature", "maxTokens",
                                   "isDefault", "sanitize", "hasApiKey", "updatedAt"}));
  EXPECT_EQ(mine["hasApiKey"], true) << "the page shows a stored key as set";
  EXPECT_EQ(list.dump().find(kKey), std::string::npos);

  // Saved again with an empty key (the set-as-default action): the stored key is kept.
  Ok("AiBind.SaveAiConfig", {json{{"id", id},
                                  {"provider", "openai"},
                                  {"baseUrl", svc_->Base("hello")},
                                  {"apiKey", ""},
                                  {"model", "m-openai"},
                                  {"isDefault", false},
                                  {"sanitize", false}}});
  // Saved without a key after the configuration went away (deleted on another page): refused,
  // rather than stored again silently without its key.
  std::string gone = Config("openai", svc_->Base("hello"), kKey);
  Ok("AiBind.DeleteAiConfig", {gone});
  std::string refused = Err("AiBind.SaveAiConfig", {json{{"id", gone},
                                                         {"provider", "openai"},
                                                         {"baseUrl", svc_->Base("hello")},
                                                         {"apiKey", ""},
                                                         {"model", "m-openai"}}});
  EXPECT_EQ(refused.rfind("读取已保存的配置失败，未保存（以免丢失已存的 API Key）: ", 0), 0u)
      << refused;
  EXPECT_EQ(Ok("AiBind.ListAiConfigs").dump().find(gone), std::string::npos);

  svc_->ClearRequests();
  json r = Chat("你好", "local", "", id, NewStream());
  ASSERT_EQ(r["ok"], true) << r.dump();
  EXPECT_EQ(r["result"]["response"], "你好，我是助手。");
  EXPECT_EQ(r["result"]["model"], "m-openai");
  auto reqs = svc_->Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0]["headers"]["authorization"], "Bearer " + kKey);
  // The host description was redacted (sanitize forced on), the conversation was not.
  EXPECT_EQ(reqs[0]["body"].get<std::string>().find("10.1.2.3"), std::string::npos);

  // A service that echoes the key in its error body: the error shows it masked.
  std::string bad = Config("openai", svc_->Base("e401"), kKey);
  std::string err = Err("AiBind.Chat", {json::array({{{"role", "user"}, {"content", "x"}}}), "",
                                        "local", "", bad, NewStream()});
  EXPECT_EQ(err.rfind("AI 调用失败: API 返回错误 (HTTP 401)\n", 0), 0u) << err;
  EXPECT_EQ(err.find(kKey), std::string::npos);
  EXPECT_TRUE(testing_support::StrictUtf8(err));

  // Nothing the program wrote holds the key in clear: not the log, not the database.
  EXPECT_EQ(AllWrittenText(home_->path()).find(kKey), std::string::npos);
  Ok("AiBind.DeleteAiConfig", {bad});
}

TEST_F(AgentBridge, HostPolicyRefusesBeforeAnyRequest) {
  auto host = [](const std::string& name, const std::string& policy) {
    return Ok("HostBind.AddHost", {json{{"name", name},
                                        {"type", "ssh"},
                                        {"address", "192.0.2.1"},
                                        {"port", 22},
                                        {"username", "u"},
                                        {"authType", "password"},
                                        {"aiPolicy", policy}}})
        .get<std::string>();
  };
  const std::string disabled = host("policy-disabled", "disabled");
  const std::string local_only = host("policy-local", "local_only");
  const std::string cloud = host("policy-cloud", "allow_cloud");
  const std::string cloud_cfg = Config("openai", svc_->Base("hello"));
  const std::string named_ollama_far = Config("ollama", "http://203.0.113.9:11434");
  const std::string local_ollama = Config("ollama", svc_->Base("hello"));
  struct Case {
    std::string host, config, error;  // empty error: allowed
  };
  const std::vector<Case> cases = {
      {disabled, cloud_cfg, "该主机已在设置中禁用 AI 功能"},
      {disabled, local_ollama, "该主机已在设置中禁用 AI 功能"},
      {local_only, cloud_cfg, "该主机策略要求仅使用本地模型，当前默认配置为 openai"},
      // Named "ollama" but on the internet: the host's data stays here.
      {local_only, named_ollama_far, "该主机策略要求仅使用本地模型，当前默认配置为 ollama"},
      {local_only, local_ollama, ""},
      {cloud, cloud_cfg, ""},
      {"no-such-host", cloud_cfg, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host + " / " + c.config);
    svc_->ClearRequests();
    json r = Chat("检查", c.host, "", c.config, NewStream());
    if (c.error.empty()) {
      EXPECT_EQ(r["ok"], true) << r.dump();
      EXPECT_EQ(svc_->Requests().size(), 1u);
    } else {
      EXPECT_EQ(r["error"], c.error);
      EXPECT_TRUE(svc_->Requests().empty()) << "a request reached the model service";
    }
  }
  // The one-shot tasks that concern a host use the default configuration and the same gate.
  Config("openai", svc_->Base("hello"), "", true);
  svc_->ClearRequests();
  EXPECT_EQ(Err("AiBind.NaturalLanguageToCommand", {"列出文件", "", disabled, "", ""}),
            "该主机已在设置中禁用 AI 功能");
  EXPECT_EQ(Err("AiBind.DiagnoseError", {"fatal", "", local_only, "", ""}),
            "该主机策略要求仅使用本地模型，当前默认配置为 openai");
  EXPECT_EQ(Err("AiBind.AnalyzeLog", {"log", "", disabled}), "该主机已在设置中禁用 AI 功能");
  EXPECT_TRUE(svc_->Requests().empty());
  // Explaining a command concerns no host.
  EXPECT_EQ(Ok("AiBind.ExplainCommand", {"ls -la"})["explanation"], "你好，我是助手。");
}

TEST_F(AgentBridge, MasterSwitchAndLimits) {
  Ok("AiBind.SetAiEnabled", {false});
  EXPECT_EQ(Ok("AiBind.GetAiEnabled"), false);
  svc_->ClearRequests();
  const json msgs = json::array({{{"role", "user"}, {"content", "x"}}});
  const std::vector<std::pair<std::string, json>> guarded = {
      {"AiBind.Chat", json::array({msgs, "", "local", "", "", "s"})},
      {"AiBind.NaturalLanguageToCommand", json::array({"x", "", "local", "", ""})},
      {"AiBind.DiagnoseError", json::array({"x", "", "local", "", ""})},
      {"AiBind.ExplainCommand", json::array({"ls"})},
      {"AiBind.AnalyzeLog", json::array({"x", "", "local"})},
  };
  for (auto& [name, args] : guarded) {
    EXPECT_EQ(ErrArgs(name, args), "AI 功能已在设置中关闭") << name;
  }
  EXPECT_TRUE(svc_->Requests().empty());
  EXPECT_TRUE(Ok("AiBind.ListAiConfigs").is_array());
  Ok("AiBind.ListAiConversations", {"local"});
  Ok("AiBind.SetAiEnabled", {true});
  EXPECT_EQ(Ok("AiBind.GetAiEnabled"), true);

  struct Limit {
    const char* set;
    const char* get;
    json in;
    int64_t stored;
  };
  const std::vector<Limit> limits = {
      {"AiBind.SetAiMaxAgentRounds", "AiBind.GetAiMaxAgentRounds", 0, 1},
      {"AiBind.SetAiMaxAgentRounds", "AiBind.GetAiMaxAgentRounds", 80, 50},
      {"AiBind.SetAiMaxAgentRounds", "AiBind.GetAiMaxAgentRounds", -7, 1},
      {"AiBind.SetAiMaxAgentRounds", "AiBind.GetAiMaxAgentRounds", 9223372036854775807LL, 50},
      {"AiBind.SetAiMaxAgentRounds", "AiBind.GetAiMaxAgentRounds", 10, 10},
      {"AiBind.SetAiMaxCommandOutput", "AiBind.GetAiMaxCommandOutput", -5, 0},
      {"AiBind.SetAiMaxCommandOutput", "AiBind.GetAiMaxCommandOutput", 500000, 200000},
      {"AiBind.SetAiMaxCommandOutput", "AiBind.GetAiMaxCommandOutput", 0, 0},
  };
  for (auto& l : limits) {
    SCOPED_TRACE(std::string(l.set) + " " + l.in.dump());
    Ok(l.set, {l.in});
    EXPECT_EQ(Ok(l.get), l.stored);
  }
  EXPECT_FALSE(ErrArgs("AiBind.SetAiMaxAgentRounds", json::array({"many"})).empty());
  EXPECT_FALSE(ErrArgs("AiBind.SetAiMaxAgentRounds", json::array({1e300})).empty());
}

TEST_F(AgentBridge, ConversationsAndBadIds) {
  std::string conv = Ok("AiBind.CreateAiConversation", {"local", "排查磁盘"});
  Ok("AiBind.AppendAiMessage", {conv, "user", "磁盘满了", ""});
  Ok("AiBind.AppendAiMessage", {conv, "assistant", "看看 df", R"({"steps":[]})"});
  json msgs = Ok("AiBind.ListAiMessages", {conv});
  ASSERT_EQ(msgs.size(), 2u);
  EXPECT_EQ(msgs[0]["meta"], "{}");
  EXPECT_EQ(msgs[1]["meta"], R"({"steps":[]})");
  // A conversation that does not exist: an error, and nothing written.
  EXPECT_FALSE(Err("AiBind.AppendAiMessage", {"no-such-conversation", "user", "x", ""}).empty());
  EXPECT_TRUE(Ok("AiBind.ListAiMessages", {"no-such-conversation"}).empty() ||
              Ok("AiBind.ListAiMessages", {"no-such-conversation"}).is_null());
  // A configuration id that does not exist falls back to the default configuration.
  Config("openai", svc_->Base("hello"), "", true);
  json r = Chat("hi", "local", "", "no-such-config", NewStream());
  EXPECT_EQ(r["ok"], true) << r.dump();
  Ok("AiBind.DeleteAiConversation", {conv});
  EXPECT_TRUE(Ok("AiBind.ListAiMessages", {conv}).empty() ||
              Ok("AiBind.ListAiMessages", {conv}).is_null());
  // Answers to questions nobody asked are ignored; cancelling nothing answers false.
  Ok("AiBind.RespondCommandConfirm", {"nobody:1", true});
  Ok("AiBind.RespondPtySwitch", {"nobody:2", false});
  EXPECT_EQ(Ok("AiBind.CancelChat", {"no-such-session"}), false);
  // Undecodable arguments reach no operation.
  EXPECT_FALSE(ErrArgs("AiBind.Chat", json::array({"not a list", "", "", "", "", ""})).empty());
  EXPECT_FALSE(ErrArgs("AiBind.SaveAiConfig", json::array({"text"})).empty());
}

TEST_F(AgentBridge, StreamedAnswerAndCancelMidStream) {
  // A garbage stream and an unreachable service fail with the client's summary line.
  for (const std::string& base :
       {svc_->Base("garbage"), std::string("http://127.0.0.1:1"), std::string("not a url")}) {
    std::string cfg = Config("custom", base);
    std::string stream = NewStream();
    json r = Chat("x", "local", "", cfg, stream);
    ASSERT_EQ(r["ok"], false) << base;
    EXPECT_EQ(r["error"].get<std::string>().rfind("AI 调用失败: ", 0), 0u) << r.dump();
    EXPECT_EQ(Phases(stream), (std::vector<std::string>{"thinking", "error"}));
  }

  // Deltas arrive as the service sends them, in order, and make up the answer.
  std::string hello = Config("custom", svc_->Base("hello"));
  std::string stream = NewStream();
  json r = Chat("你好", "local", "", hello, stream);
  ASSERT_EQ(r["ok"], true) << r.dump();
  EXPECT_EQ(Phases(stream), (std::vector<std::string>{"thinking", "done"}));
  std::string joined;
  for (auto& e : app_->EventsNamed("ai:chat:delta:" + stream)) joined += e["data"]["text"];
  EXPECT_EQ(joined, "你好，我是助手。");

  // Cancelling a turn that is streaming ends the call; no task waits afterwards.
  std::string slow = Config("custom", svc_->Base("slow"));
  stream = NewStream();
  const std::string key = "session-cancel-test";
  auto call =
      std::async(std::launch::async, [&] { return Chat("慢", "local", key, slow, stream); });
  ASSERT_FALSE(app_->WaitEventNamed("ai:chat:delta:" + stream).is_null());
  EXPECT_EQ(Ok("AiBind.CancelChat", {key}), true);
  json done = call.get();
  EXPECT_EQ(done["error"], "AI 调用失败: 读取流式响应失败: context canceled");
  EXPECT_EQ(Phases(stream).back(), "error");
  EXPECT_EQ(Ok("AiBind.CancelChat", {key}), false) << "the registration is gone";
  while (svc_->Open() != 0) std::this_thread::sleep_for(20ms);  // the service saw it close
}

// One turn whose first answer runs a command block in a session; answers the second request
// the model service received (it carries the command results).
struct AgentRun {
  json result;
  std::string second_request;
};

class AgentCommands : public AgentBridge {
 protected:
  AgentRun RunTurn(const std::string& script, const std::vector<std::string>& replies,
                   const std::string& host, const std::string& session,
                   const std::function<void(const std::string& stream)>& during = {}) {
    svc_->Script(script, replies);
    std::string cfg = Config("custom", svc_->Base("script-" + script));
    svc_->ClearRequests();
    stream_ = NewStream();
    auto call =
        std::async(std::launch::async, [&] { return Chat("查看", host, session, cfg, stream_); });
    if (during) during(stream_);
    AgentRun run;
    run.result = call.get();
    auto reqs = svc_->Requests();
    if (reqs.size() >= 2) {
      json body = json::parse(reqs[1]["body"].get<std::string>());
      run.second_request = body["messages"].back()["content"];
    }
    return run;
  }
  std::string stream_;
};

TEST_F(AgentCommands, LocalShellBackgroundConsentAndPty) {
  std::string sid = LocalSession();
  Ok("AiBind.SetExecMode", {"background"});
  Ok("AiBind.SetAiMaxCommandOutput", {0});

  // A safe command runs in the background; its output reaches round two.
  AgentRun run = RunTurn(
      "bg", {"先看看\n<command>\necho velmora-$((6*7))\n</command>", "结论：正常"}, "local", sid);
  ASSERT_EQ(run.result["ok"], true) << run.result.dump();
  EXPECT_EQ(run.result["result"]["response"], "结论：正常");
  EXPECT_NE(run.second_request.find("$ echo velmora-$((6*7))\nvelmora-42\n"), std::string::npos)
      << run.second_request;
  EXPECT_EQ(Phases(stream_),
            (std::vector<std::string>{"thinking", "executing", "thinking", "done"}));
  auto execs = app_->EventsNamed("ai:command:exec:" + stream_);
  ASSERT_EQ(execs.size(), 2u);
  EXPECT_EQ(execs[0]["data"]["done"], false);
  EXPECT_EQ(execs[1]["data"]["output"], "velmora-42\n");
  // In the background the session's own view is told too.
  EXPECT_EQ(app_->EventsNamed("ai:command:exec:" + sid).size(), 2u);

  // A high-risk command asks first; refused, it is skipped and the next block still runs.
  const std::string victim = home_->File("keep-me");
  std::ofstream(victim) << "x";
  run = RunTurn(
      "consent",
      {"<command>\nrm -rf " + victim + "\n</command>\n<command>\necho after\n</command>", "已跳过"},
      "local", sid, [&](const std::string& stream) {
        json ask = app_->WaitEventNamed("ai:command:confirm:" + stream);
        ASSERT_FALSE(ask.is_null());
        EXPECT_EQ(ask["data"]["risk"], "high");
        EXPECT_EQ(ask["data"]["command"], "rm -rf " + victim);
        std::string id = ask["data"]["confirmId"];
        Ok("AiBind.RespondCommandConfirm", {id, false});
        Ok("AiBind.RespondCommandConfirm", {id, true});  // a second answer is dropped
      });
  ASSERT_EQ(run.result["ok"], true) << run.result.dump();
  EXPECT_TRUE(std::filesystem::exists(victim)) << "the refused command ran";
  EXPECT_NE(run.second_request.find("$ rm -rf " + victim + "\n[用户选择跳过执行该命令]"),
            std::string::npos)
      << run.second_request;
  EXPECT_NE(run.second_request.find("$ echo after\nafter\n"), std::string::npos);

  // Output cut for the model on a character boundary.
  Ok("AiBind.SetAiMaxCommandOutput", {100});
  run = RunTurn("cut", {"<command>\nprintf '%.0s中' $(seq 1 60)\n</command>", "好"}, "local", sid);
  ASSERT_EQ(run.result["ok"], true);
  std::string zh;
  for (int i = 0; i < 33; ++i) zh += "中";  // 99 bytes: the 100th would cut a character
  EXPECT_NE(run.second_request.find("\n" + zh + "\n...(输出已截断)"), std::string::npos)
      << run.second_request;
  EXPECT_TRUE(testing_support::StrictUtf8(run.second_request));
  Ok("AiBind.SetAiMaxCommandOutput", {0});

  // A command block with a NUL byte or 1 MB of text is not run.
  run = RunTurn("nul", {std::string("<command>\necho a") + '\0' + "b\n</command>", "好"}, "local",
                sid);
  ASSERT_EQ(run.result["ok"], true) << run.result.dump();
  EXPECT_NE(run.second_request.find("[执行错误: 命令包含 NUL 字节，已拒绝执行]"), std::string::npos)
      << run.second_request;

  run = RunTurn("huge", {"<command>\necho " + std::string(1 << 20, 'a') + "\n</command>", "好"},
                "local", sid);
  ASSERT_EQ(run.result["ok"], true) << run.result.dump().substr(0, 300);
  EXPECT_NE(run.second_request.find("已拒绝执行]"), std::string::npos);

  // PTY mode: typed into the visible terminal; a password prompt stops the round and the
  // model is told to wait for the user.
  EXPECT_EQ(Ok("AiBind.GetExecMode"), "background");
  Ok("AiBind.SetExecMode", {"pty"});
  EXPECT_EQ(Ok("AiBind.GetExecMode"), "pty");
  run = RunTurn("pty",
                {"<command>\nprintf '%s for tester: ' '[sudo] password'; read -rs pw; echo "
                 "got-${#pw}\n</command>\n<command>\necho never\n</command>",
                 "请输入密码后告诉我"},
                "local", sid, [&](const std::string&) {
                  json prompt = app_->WaitEvent([&](const json& e) {
                    return e["name"] == "terminal:output:" + sid &&
                           e["data"]["data"].get<std::string>().find(
                               "[sudo] password for tester: ") != std::string::npos;
                  });
                  ASSERT_FALSE(prompt.is_null());
                  // The run looks at the terminal every 80 ms and nothing tells when it saw
                  // the prompt; a user answers later than that.
                  std::this_thread::sleep_for(1s);
                  Ok("TerminalBind.SendInput", {sid, "hunter2\r"});
                });
  ASSERT_EQ(run.result["ok"], true) << run.result.dump();
  EXPECT_NE(
      run.second_request.find("[已检测到交互式 prompt，请在终端中输入密码或确认后再让我继续]\n"),
      std::string::npos)
      << run.second_request;
  EXPECT_NE(run.second_request.find("got-7"), std::string::npos) << run.second_request;
  EXPECT_EQ(run.second_request.find("$ echo never"), std::string::npos)
      << "blocks after a prompt wait for the user";
  Ok("AiBind.SetExecMode", {"background"});
  Ok("ConnectionBind.Disconnect", {sid});
}

TEST_F(AgentCommands, CancelWhileWaitingForConsentLeavesNoWait) {
  std::string sid = LocalSession();
  const std::string key = sid;
  AgentRun run = RunTurn("cancel-consent", {"<command>\nshutdown -h now\n</command>", "x"}, "local",
                         sid, [&](const std::string& stream) {
                           json ask = app_->WaitEventNamed("ai:command:confirm:" + stream);
                           ASSERT_FALSE(ask.is_null());
                           EXPECT_EQ(ask["data"]["risk"], "critical");
                           EXPECT_EQ(Ok("AiBind.CancelChat", {key}), true);
                         });
  EXPECT_EQ(run.result["error"], "context canceled");
  EXPECT_EQ(Phases(stream_).back(), "error");
  // The confirmation is gone: a late answer changes nothing and the next turn runs.
  auto asks = app_->EventsNamed("ai:command:confirm:" + stream_);
  ASSERT_EQ(asks.size(), 1u);
  Ok("AiBind.RespondCommandConfirm", {asks[0]["data"]["confirmId"], true});
  run = RunTurn("after-cancel", {"没问题"}, "local", sid);
  EXPECT_EQ(run.result["ok"], true);
  Ok("ConnectionBind.Disconnect", {sid});
}

TEST_F(AgentCommands, SshSessionRunsCommandsOverItsConnection) {
  auto* sshd = testing_sshd::Sshd::Get();
  if (!sshd) {
    if (testing_sshd::Sshd::Required()) GTEST_FAIL() << testing_sshd::Sshd::Reason();
    GTEST_SKIP() << testing_sshd::Sshd::Reason();
  }
  std::string host = Ok("HostBind.AddHost", {json{{"name", "ai-ssh"},
                                                  {"type", "ssh"},
                                                  {"address", "127.0.0.1"},
                                                  {"port", sshd->Port("main")},
                                                  {"username", sshd->User()},
                                                  {"authType", "private_key"},
                                                  {"privateKey", sshd->Key("ed25519")},
                                                  {"aiPolicy", "allow_cloud"}}});
  std::string sid = Ok("ConnectionBind.ConnectSSH", {host});
  ASSERT_FALSE(sid.empty());
  Ok("ConnectionBind.SignalSessionReady", {sid});
  Ok("AiBind.SetExecMode", {"background"});
  AgentRun run =
      RunTurn("ssh", {"<command>\necho remote-$((6*7)); whoami\n</command>", "好"}, host, sid);
  ASSERT_EQ(run.result["ok"], true) << run.result.dump();
  EXPECT_NE(run.second_request.find("remote-42\n" + sshd->User() + "\n"), std::string::npos)
      << run.second_request;
  // A failing remote command: its output and error both reach the model.
  run = RunTurn("ssh-fail", {"<command>\necho partial; exit 3\n</command>", "好"}, host, sid);
  ASSERT_EQ(run.result["ok"], true);
  EXPECT_NE(run.second_request.find("partial\n"), std::string::npos) << run.second_request;
  EXPECT_NE(run.second_request.find("[执行错误: "), std::string::npos) << run.second_request;
  Ok("ConnectionBind.Disconnect", {sid});
}

}  // namespace

namespace {

// A program of its own: its start-up prunes what an earlier run left, and quitting while a
// turn waits for the user ends the wait and the program.
TEST(AgentLifecycle, StartupPrunesEmptyConversationsAndQuitEndsAWaitingTurn) {
  ChatService svc;
  ASSERT_TRUE(svc.ok());
  testutil::TempDir home;
  {
    ServeApp first(VELMORA_BINARY, home.path());
    ASSERT_TRUE(first.ok());
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(first.Call("AiBind.CreateAiConversation", json::array({"local", "空"}))["ok"],
                true);
    }
    json kept = first.Call("AiBind.CreateAiConversation", json::array({"local", "有内容"}));
    first.Call("AiBind.AppendAiMessage", json::array({kept["result"], "user", "你好", "{}"}));
    ASSERT_TRUE(first.Quit());
  }
  ServeApp app(VELMORA_BINARY, home.path());
  ASSERT_TRUE(app.ok());
  EXPECT_NE(app.Output().find("[startup] pruned 3 empty AI conversations\n"), std::string::npos)
      << app.Output();
  json left = app.Call("AiBind.ListAiConversations", json::array({"local"}));
  ASSERT_EQ(left["result"].size(), 1u) << left.dump();
  EXPECT_EQ(left["result"][0]["title"], "有内容");

  svc.Script("quit", {"<command>\nreboot\n</command>"});
  json cfg = app.Call(
      "AiBind.SaveAiConfig",
      json::array(
          {json{{"provider", "custom"}, {"baseUrl", svc.Base("script-quit")}, {"model", "m"}}}));
  auto turn = std::async(std::launch::async, [&] {
    return app.Call("AiBind.Chat",
                    json::array({json::array({{{"role", "user"}, {"content", "重启"}}}), "",
                                 "local", "", cfg["result"], "quit-stream"}));
  });
  ASSERT_FALSE(app.WaitEventNamed("ai:command:confirm:quit-stream").is_null());
  EXPECT_TRUE(app.Quit()) << "the program did not end while a turn waited for consent";
  turn.get();
}

}  // namespace
