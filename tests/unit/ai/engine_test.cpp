// The engine's waits and registries with a short consent wait: a question nobody answers,
// an answer that comes too late, and two requests on one session key. The real client talks
// to the scripted service; records go to a real SQLite file through the app's adapters.
#include "ai/engine.h"

#include <gtest/gtest.h>

#include <future>
#include <mutex>

#include "app/ai_wiring.h"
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
    d.emitter = &emitter_;
    engine_ = std::make_unique<ai::Engine>(d, ai::Engine::Limits{300ms, 64 * 1024});
  }
  // A default configuration answering from the script queue name.
  void UseScript(const std::string& name, const std::vector<std::string>& replies) {
    svc_.Script(name, replies);
    store::AiConfig c;
    c.provider = "custom";
    c.base_url = svc_.Base("script-" + name);
    c.model = "m";
    c.is_default = true;
    ASSERT_TRUE(store::SaveAiConfig(c));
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
