// The chat-completions client against the scripted service: the stream shapes real services
// send, the error replies, the bounds, the time limit and cancellation.
#include "ai/chat_client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "core/json_bounded.h"
#include "support/chat_service.h"
#include "support/strict_utf8.h"

namespace {

using namespace std::chrono_literals;
using testing_support::ChatService;

const std::string kKey = "sk-test-0123456789abcdef";

class ChatClientTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { svc_ = new ChatService(); }
  static void TearDownTestSuite() {
    delete svc_;
    svc_ = nullptr;
  }
  void SetUp() override { ASSERT_TRUE(svc_->ok()) << "the scripted chat service did not start"; }

  ai::RequestConfig Cfg(const std::string& shape, std::string key = kKey) {
    return ai::RequestConfig{svc_->Base(shape), std::move(key), "m1", 0, 0};
  }
  static std::vector<ai::Message> Msgs() { return {{"system", "s"}, {"user", "问"}}; }

  static ChatService* svc_;
};
ChatService* ChatClientTest::svc_ = nullptr;

struct StreamCase {
  const char* shape;
  bool ok;
  std::string text_or_error_prefix;  // the answer, or the beginning of the error
  std::vector<std::string> deltas;   // checked when ok
};

TEST_F(ChatClientTest, StreamShapes) {
  const std::vector<StreamCase> cases = {
      // role-only chunk, keep-alive comment, "\r\n", a character split across writes, an
      // event: line, invalid JSON skipped, "data:" without space ignored, usage-only chunk,
      // [DONE] stops reading before the line after it.
      {"full", true, "你好，世界!", {"你好", "，世界", "!"}},
      {"nodone", true, "甲乙", {"甲", "乙"}},
      {"nospace", true, "继续", {"继续"}},
      {"maxline", true, "", {}},
      {"cut", false, "读取流式响应失败: ", {}},
      {"longline", false, "读取流式响应失败: ", {}},
      {"onlydone", false, "AI 响应为空 (HTTP 200)\n流式响应未返回任何内容", {}},
      {"garbage", false, "AI 响应为空 (HTTP 200)\n流式响应未返回任何内容", {}},
  };
  ai::Client client;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shape);
    std::vector<std::string> got;
    auto r = client.ChatCompletionStream(core::Context::Background(), Cfg(c.shape), Msgs(),
                                         [&](std::string_view f) { got.emplace_back(f); });
    if (!c.ok) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().Message().rfind(c.text_or_error_prefix, 0), 0u) << r.error().Message();
      continue;
    }
    ASSERT_TRUE(r.has_value()) << r.error().Message();
    if (std::string(c.shape) == "maxline") {
      EXPECT_EQ(
          r->text.size(),
          (1u << 20) -
              std::string(
                  R"(data: {"id":"c1","object":"chat.completion.chunk","choices":[{"index":0,"delta":{"content":""},"finish_reason":null}]})")
                  .size());
      continue;
    }
    EXPECT_EQ(r->text, c.text_or_error_prefix);
    EXPECT_EQ(got, c.deltas);
    std::string joined;
    for (auto& g : got) joined += g;
    EXPECT_EQ(joined, r->text);
  }
}

TEST_F(ChatClientTest, ErrorRepliesQuoteTheBodyCutOnACharacterWithTheKeyMasked) {
  ai::Client client;
  for (const char* shape : {"e401", "e429", "e500"}) {
    for (bool stream : {false, true}) {
      SCOPED_TRACE(std::string(shape) + (stream ? " stream" : " plain"));
      auto r = stream ? client.ChatCompletionStream(core::Context::Background(), Cfg(shape), Msgs(),
                                                    nullptr)
                      : client.ChatCompletion(core::Context::Background(), Cfg(shape), Msgs());
      ASSERT_FALSE(r.has_value());
      const std::string& m = r.error().Message();
      std::string code = std::string(shape).substr(1);
      EXPECT_EQ(m.rfind("API 返回错误 (HTTP " + code + ")\n", 0), 0u) << m;
      EXPECT_EQ(m.find(kKey), std::string::npos) << "the key leaked: " << m;
      EXPECT_NE(m.find("****"), std::string::npos) << m;
      EXPECT_TRUE(testing_support::StrictUtf8(m)) << "a cut character";
      std::string detail = m.substr(m.find('\n') + 1);
      if (code != "500") {
        EXPECT_TRUE(detail.ends_with("...(已截断)")) << detail.substr(detail.size() - 40);
        EXPECT_LE(detail.size() - std::string("...(已截断)").size(), ai::Client::kMaxQuotedBody);
        EXPECT_GT(detail.size() - std::string("...(已截断)").size(),
                  ai::Client::kMaxQuotedBody - 3);
      }
    }
  }
}

TEST_F(ChatClientTest, PlainReplies) {
  struct Case {
    const char* shape;
    bool ok;
    std::string text_or_prefix;
  };
  const std::vector<Case> cases = {
      {"plain", true, "完整回答"},
      {"plainblank", true, ""},
      {"plainempty", false, "AI 响应为空 (HTTP 200)\n{\"choices\":[]}"},
      {"plainbad", false, ""},  // the parse error as it is
  };
  ai::Client client;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shape);
    auto r = client.ChatCompletion(core::Context::Background(), Cfg(c.shape), Msgs());
    ASSERT_EQ(r.has_value(), c.ok) << (r ? r->text : r.error().Message());
    if (c.ok) {
      EXPECT_EQ(r->text, c.text_or_prefix);
    } else {
      EXPECT_EQ(r.error().Message().rfind(c.text_or_prefix, 0), 0u) << r.error().Message();
    }
  }
}

TEST_F(ChatClientTest, RequestShape) {
  svc_->ClearRequests();
  ai::Client client;
  // temperature and max tokens 0 are left out; no key, no Authorization header.
  ASSERT_TRUE(
      client.ChatCompletionStream(core::Context::Background(), Cfg("hello", ""), Msgs(), nullptr));
  auto cfg = Cfg("hello");
  cfg.temperature = 0.5;
  cfg.max_tokens = 64;
  ASSERT_TRUE(client.ChatCompletion(core::Context::Background(), cfg, Msgs()));
  // A base URL ending in "/" is used as stored: a double slash, which the service refuses.
  cfg.base_url += "/";
  auto slash = client.ChatCompletion(core::Context::Background(), cfg, Msgs());
  ASSERT_FALSE(slash.has_value());
  EXPECT_EQ(slash.error().Message().rfind("API 返回错误 (HTTP 404)", 0), 0u);

  auto reqs = svc_->Requests();
  ASSERT_EQ(reqs.size(), 2u) << reqs.dump();
  EXPECT_EQ(
      reqs[0]["body"],
      R"({"model":"m1","messages":[{"role":"system","content":"s"},{"role":"user","content":"问"}],"stream":true})");
  EXPECT_FALSE(reqs[0]["headers"].contains("authorization"));
  EXPECT_EQ(reqs[0]["headers"]["accept"], "text/event-stream");
  EXPECT_EQ(reqs[0]["headers"]["content-type"], "application/json");
  EXPECT_EQ(
      reqs[1]["body"],
      R"({"model":"m1","messages":[{"role":"system","content":"s"},{"role":"user","content":"问"}],"temperature":0.5,"max_tokens":64})");
  EXPECT_EQ(reqs[1]["headers"]["authorization"], "Bearer " + kKey);
  EXPECT_FALSE(reqs[1]["headers"].contains("accept") &&
               reqs[1]["headers"]["accept"] == "text/event-stream");
}

TEST_F(ChatClientTest, TransportFailuresAreReturnedAsTheyAre) {
  ai::Client client;
  for (std::string base : {"not a url", "http://127.0.0.1:1", "ftp://127.0.0.1:21"}) {
    SCOPED_TRACE(base);
    auto cfg = Cfg("x");
    cfg.base_url = base;
    auto r = client.ChatCompletionStream(core::Context::Background(), cfg, Msgs(), nullptr);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Message().find("读取流式响应失败"), std::string::npos)
        << r.error().Message();
    EXPECT_FALSE(r.error().Message().empty());
    EXPECT_EQ(r.error().Message().find(kKey), std::string::npos);
  }
}

TEST_F(ChatClientTest, TotalTimeLimitEndsAStreamThatNeverEnds) {
  ai::Client::Options o;
  o.total_timeout = 1s;
  ai::Client client(o);
  for (const char* shape : {"silent", "slow"}) {
    SCOPED_TRACE(shape);
    auto r = client.ChatCompletionStream(core::Context::Background(), Cfg(shape), Msgs(), nullptr);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Message().rfind("读取流式响应失败: 请求超时", 0), 0u)
        << r.error().Message();
  }
}

TEST_F(ChatClientTest, CancelEndsTheTransferAndTheServiceSeesTheConnectionGo) {
  ai::Client client;
  for (const char* shape : {"slow", "silent"}) {
    SCOPED_TRACE(shape);
    auto ctx = core::Context::WithCancel(core::Context::Background());
    std::promise<void> first;
    std::atomic<bool> seen{false};
    auto fut = std::async(std::launch::async, [&] {
      return client.ChatCompletionStream(ctx, Cfg(shape), Msgs(), [&](std::string_view) {
        if (!seen.exchange(true)) first.set_value();
      });
    });
    if (std::string(shape) == "slow") {
      first.get_future().wait();
    } else {
      while (svc_->Open() < 1) std::this_thread::sleep_for(10ms);
    }
    ctx.Cancel();
    auto r = fut.get();
    ASSERT_FALSE(r.has_value());
    if (std::string(shape) == "slow") {
      EXPECT_EQ(r.error().Message(), "读取流式响应失败: context canceled");
    } else {
      // The service has taken the connection, but the client may not have read the headers
      // yet: the cancel lands before or inside the stream, and says so either way.
      EXPECT_TRUE(r.error().Message() == "context canceled" ||
                  r.error().Message() == "读取流式响应失败: context canceled")
          << r.error().Message();
    }
    // The connection is gone, so the service stops writing.
    while (svc_->Open() != 0) std::this_thread::sleep_for(10ms);
  }
  // Cancelled before sending: the context's error as it is, and no request made.
  svc_->ClearRequests();
  auto ctx = core::Context::WithCancel(core::Context::Background());
  ctx.Cancel();
  auto r = client.ChatCompletion(ctx, Cfg("plain"), Msgs());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "context canceled");
  EXPECT_TRUE(svc_->Requests().empty());
}

TEST_F(ChatClientTest, ConcurrentRequestsDoNotWaitForEachOther) {
  ai::Client client;
  auto ctx = core::Context::WithCancel(core::Context::Background());
  std::promise<void> first;
  std::atomic<bool> seen{false};
  auto slow = std::async(std::launch::async, [&] {
    return client.ChatCompletionStream(ctx, Cfg("slow"), Msgs(), [&](std::string_view) {
      if (!seen.exchange(true)) first.set_value();
    });
  });
  first.get_future().wait();
  // While the slow stream is mid-flight on the shared client, other requests complete.
  for (int i = 0; i < 3; ++i) {
    auto r = client.ChatCompletionStream(core::Context::Background(), Cfg("full"), Msgs(), nullptr);
    ASSERT_TRUE(r.has_value()) << r.error().Message();
  }
  EXPECT_EQ(slow.wait_for(0s), std::future_status::timeout) << "the slow stream ended early";
  ctx.Cancel();
  EXPECT_FALSE(slow.get().has_value());
}

}  // namespace
