// The bridge server over real loopback HTTP: calls, rejections, access checks, body limits
// and the event stream's ordering.
#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "bridge/server.h"
#include "support/http_client.h"

using bridge::json;
using testing_support::BridgeCall;
using testing_support::EventStream;
using testing_support::HttpRequest;

namespace {

// Each test gets a fresh registry, emitter and server. SetUp registers the four Svc operations
// before Start, and starts the server with the same token that token_ holds. The emitter is
// attached only after Start succeeds, so emitted events reach the running server.
class BridgeServer : public ::testing::Test {
 protected:
  void SetUp() override {
    registry_.Add("Svc.Echo", [](std::string s) { return s; });
    registry_.Add("Svc.Fail", []() -> core::Status {
      // The reply must join all three messages with ": ", from the outermost to the innermost, as
      // the first test expects.
      return core::FailWrap("SSH 连接失败",
                            core::Wrap("获取凭据失败", core::Error("保险箱已锁定")));
    });
    // Emits n events named "burst" whose data runs from 0 to n-1, then returns n. The ordering
    // test compares each data value with its position in the stream.
    registry_.Add("Svc.Burst", [this](int64_t n) {
      for (int64_t i = 0; i < n; ++i) emitter_.Emit("burst", i);
      return n;
    });
    // Waits for its call's context, as an operation waiting on a peer or the user does.
    registry_.Add("Svc.Wait", [this]() -> core::Status {
      // This is the context of the call now running. Cancelling the call's id or stopping the
      // server is what the tests expect to release ctx.Wait().
      const core::Context& ctx = bridge::CurrentCallContext();
      {
        // The counter is raised under the lock and notified afterwards. This lets WaitForWaiting
        // tell the test that this handler is already running and about to block.
        std::lock_guard lk(waiting_mu_);
        ++waiting_;
      }
      waiting_cv_.notify_all();
      ctx.Wait();
      // The reply text becomes "等待失败: " followed by the context's error text, which the cancel
      // test checks.
      return core::Fail(core::Wrap("等待失败", ctx.Err()));
    });
    bridge::ServerOptions o;
    o.token = "test-token-0123456789";
    o.max_body = 1024 * 1024;
    server_ = std::make_shared<bridge::Server>(registry_, o);
    // Because this is an ASSERT inside SetUp, a failed Start ends the test before the test body
    // runs.
    ASSERT_TRUE(server_->Start().has_value());
    emitter_.Attach(server_);
    port_ = server_->Port();
  }
  void TearDown() override {
    // The emitter is detached before Stop, so an Emit after this point no longer targets the
    // stopped server.
    emitter_.Attach(nullptr);
    server_->Stop();
  }

  std::string Host() const { return "127.0.0.1:" + std::to_string(port_); }

  // Posts a raw call body on a thread of its own.
  std::future<testing_support::HttpReply> PostAsync(const json& body) {
    // The body is serialized into the lambda before the thread starts, so the caller's json may go
    // away. launch::async makes the blocking request start at once rather than when get() is
    // called.
    return std::async(std::launch::async, [this, text = body.dump()] {
      return HttpRequest(port_, "POST", "/bridge/call", text,
                         {{"Authorization", "Bearer " + token_}});
    });
  }
  void WaitForWaiting(int n) {
    std::unique_lock lk(waiting_mu_);
    // The predicate covers notifications sent before this wait began, as well as spurious wakeups.
    // With n = 2, the wait returns once both Svc.Wait handlers have counted themselves.
    waiting_cv_.wait(lk, [&] { return waiting_ >= n; });
  }

  std::mutex waiting_mu_;  // guards waiting_
  std::condition_variable waiting_cv_;
  int waiting_ = 0;  // Svc.Wait calls that have begun waiting

  bridge::Registry registry_;
  bridge::Emitter emitter_;
  std::shared_ptr<bridge::Server> server_;
  uint16_t port_ = 0;
  const std::string token_ = "test-token-0123456789";
};

}  // namespace

TEST_F(BridgeServer, CallsResolveAndRejectWithWholeChain) {
  EXPECT_EQ(BridgeCall(port_, token_, "Svc.Echo", {"你好"}),
            (json{{"ok", true}, {"result", "你好"}}));
  EXPECT_EQ(BridgeCall(port_, token_, "Svc.Fail"),
            (json{{"ok", false}, {"error", "SSH 连接失败: 获取凭据失败: 保险箱已锁定"}}));
  auto unknown = BridgeCall(port_, token_, "Nope.Nothing");
  EXPECT_EQ(unknown["ok"], false);
  EXPECT_EQ(unknown["error"], "未知的调用: Nope.Nothing");
  // Svc.Echo takes a string, so the integer argument must be refused. Only ok is checked, not the
  // error text.
  auto wrong = BridgeCall(port_, token_, "Svc.Echo", {1});
  EXPECT_EQ(wrong["ok"], false);
}

TEST_F(BridgeServer, MalformedAndOversizedBodiesAreRefusedClearly) {
  const std::map<std::string, std::string> auth{{"Authorization", "Bearer " + token_}};
  auto bad = HttpRequest(port_, "POST", "/bridge/call", "{not json", auth);
  // A body that does not parse still gets HTTP 200, with the error inside the JSON reply. Only an
  // oversized body gets a status of its own.
  EXPECT_EQ(bad.status, 200);
  EXPECT_NE(bad.body.find("请求无法解析"), std::string::npos) << bad.body;
  auto noname = HttpRequest(port_, "POST", "/bridge/call", R"({"args":[]})", auth);
  EXPECT_NE(noname.body.find("请求缺少调用名称"), std::string::npos);
  // About 2 MiB of 'x' is twice the 1 MiB max_body set in SetUp, so the server must answer 413.
  std::string huge = R"({"name":"Svc.Echo","args":[")" + std::string(2 * 1024 * 1024, 'x') + "\"]}";
  auto big = HttpRequest(port_, "POST", "/bridge/call", huge, auth);
  EXPECT_EQ(big.status, 413);
  EXPECT_NE(big.body.find("请求体过大"), std::string::npos);
  // The server is still fine afterwards.
  EXPECT_EQ(BridgeCall(port_, token_, "Svc.Echo", {"ok"})["result"], "ok");
}

TEST_F(BridgeServer, AccessChecks) {
  const std::string call = R"({"name":"Svc.Echo","args":["x"]})";
  const std::string port = std::to_string(port_);
  const std::string bearer = "Bearer " + token_;
  // Each case gives the headers to send, whether HttpRequest adds its own Host header, and the
  // status expected.
  struct Case {
    const char* what;
    std::map<std::string, std::string> headers;
    bool default_host;
    int status;
  } cases[] = {
      {"no token", {}, true, 401},
      {"wrong token", {{"Authorization", "Bearer nope"}}, true, 401},
      {"token prefix", {{"Authorization", "Bearer test-token"}}, true, 401},
      // Browsers send cookies of 127.0.0.1 to every port: a cookie is never a credential.
      {"cookie", {{"Cookie", "a=b; velmora_token_" + port + "=" + token_}}, true, 401},
      {"token in the query", {}, true, 401},
      {"foreign origin", {{"Authorization", bearer}, {"Origin", "http://evil.example"}}, true, 403},
      {"own origin",
       {{"Authorization", bearer}, {"Origin", "http://127.0.0.1:" + port}},
       true,
       200},
      {"rebinding host", {{"Authorization", bearer}, {"Host", "evil.example:" + port}}, false, 403},
      {"missing host", {{"Authorization", bearer}}, false, 403},
  };
  for (const auto& c : cases) {
    // Only the query case changes the target. Its headers are empty, so the token in the URL is
    // the only credential offered, and it must not be accepted.
    std::string target = std::string(c.what) == "token in the query"
                             ? "/bridge/call?token=" + token_
                             : "/bridge/call";
    // With default_host false, no Host is added automatically. "rebinding host" supplies a foreign
    // Host, and "missing host" sends none at all.
    auto r = HttpRequest(port_, "POST", target, call, c.headers, c.default_host);
    EXPECT_EQ(r.status, c.status) << c.what;
  }
}

TEST_F(BridgeServer, PageLoadsWithoutTokenAndNothingTradesItForACookie) {
  // The address carries the token in the fragment, which no browser sends.
  EXPECT_EQ(server_->Url(), "http://127.0.0.1:" + std::to_string(port_) + "/#token=" + token_);
  struct Case {
    const char* target;
    int status;
  } cases[] = {
      {"/", 200},
      {"/?token=test-token-0123456789", 200},
      {"//other-host/x?token=test-token-0123456789", 200},  // no redirect anywhere
      {"/settings", 200},                                   // the page's own routes
      {"/assets/nope.js", 404},
  };
  for (const auto& c : cases) {
    auto r = HttpRequest(port_, "GET", c.target);
    EXPECT_EQ(r.status, c.status) << c.target;
    // HttpReply lower-cases header names, so looking up lower-case keys finds these headers
    // whatever case the server used.
    EXPECT_EQ(r.headers.count("set-cookie"), 0u) << c.target;
    EXPECT_EQ(r.headers.count("location"), 0u) << c.target;
    if (c.status == 200) {
      EXPECT_NE(r.body.find("<html"), std::string::npos) << c.target;
    }
  }
  // The page still needs the Host rule (DNS rebinding), and the bridge paths the token.
  EXPECT_EQ(HttpRequest(port_, "GET", "/", "", {{"Host", "evil.example"}}, false).status, 403);
  // The event path needs the bearer token, even though the page itself does not.
  EXPECT_EQ(HttpRequest(port_, "GET", "/bridge/events").status, 401);
}

TEST_F(BridgeServer, BurstOfEventsArrivesInOrderBatched) {
  EventStream stream(port_, token_);
  ASSERT_NE(stream.StatusLine().find("200"), std::string::npos);
  // Wait until the server has registered the stream before emitting.
  for (int i = 0; i < 200 && server_->StreamClients() == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  constexpr int64_t kEvents = 100000;
  // The call runs on its own thread, so the loop below can read batches while the handler is still
  // emitting.
  std::thread caller([&] { BridgeCall(port_, token_, "Svc.Burst", {kEvents}); });
  int64_t next = 0;
  size_t batches = 0;
  while (next < kEvents) {
    auto batch = stream.NextBatch();
    ASSERT_TRUE(batch.has_value()) << "stream ended at " << next;
    ASSERT_TRUE(batch->is_array());
    ++batches;
    for (const auto& ev : *batch) {
      ASSERT_EQ(ev["name"], "burst");
      // next carries across batches, so any dropped or swapped event among the 100000 fails here.
      ASSERT_EQ(ev["data"].get<int64_t>(), next) << "reordered or dropped";
      ++next;
    }
  }
  caller.join();
  // Fewer batches than events means at least one message carried more than one event.
  EXPECT_LT(batches, static_cast<size_t>(kEvents));  // several events share a message
}

TEST_F(BridgeServer, ReconnectedStreamGetsLaterEventsAndDisconnectsAreNoticed) {
  {
    EventStream first(port_, token_);
    for (int i = 0; i < 200 && server_->StreamClients() == 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(server_->StreamClients(), 1u);
    first.Close();
  }
  // Waits for up to 400 × 5 ms = 2 s for the server to notice the closed connection and drop its
  // count back to 0.
  for (int i = 0; i < 400 && server_->StreamClients() != 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(server_->StreamClients(), 0u);
  EventStream second(port_, token_);
  for (int i = 0; i < 200 && server_->StreamClients() == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // This is emitted only after the second stream is registered, and that stream's first batch must
  // begin with this event.
  emitter_.Emit("after", 1);
  auto batch = second.NextBatch();
  ASSERT_TRUE(batch);
  EXPECT_EQ((*batch)[0]["name"], "after");
}

TEST_F(BridgeServer, CallCancelledByIdEndsAtOnceWithTheCancelledError) {
  // Both calls carry ids and block in ctx.Wait, so each stays registered under its id until it is
  // cancelled.
  auto a = PostAsync({{"name", "Svc.Wait"}, {"args", json::array()}, {"id", "call-a"}});
  auto b = PostAsync({{"name", "Svc.Wait"}, {"args", json::array()}, {"id", "call-b"}});
  WaitForWaiting(2);
  // An id already running is refused; a call without an id runs as it always did.
  auto dup =
      json::parse(HttpRequest(port_, "POST", "/bridge/call",
                              json{{"name", "Svc.Echo"}, {"args", {"x"}}, {"id", "call-b"}}.dump(),
                              {{"Authorization", "Bearer " + token_}})
                      .body);
  // A second call using the running id "call-b" is refused with this text, and Svc.Echo does not
  // run for it.
  EXPECT_EQ(dup["error"], "调用编号已在使用: call-b");
  EXPECT_EQ(BridgeCall(port_, token_, "Svc.Echo", {"plain"})["result"], "plain");

  // The result is true because "call-a" was running when the cancel arrived.
  EXPECT_EQ(BridgeCall(port_, token_, "Bridge.Cancel", {"call-a"}),
            (json{{"ok", true}, {"result", true}}));
  auto ra = json::parse(a.get().body);
  EXPECT_EQ(ra,
            (json{{"ok", false}, {"error", "等待失败: context canceled"}, {"code", "canceled"}}));
  // Only the one named ended; a finished or unknown id cancels nothing.
  EXPECT_EQ(b.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  EXPECT_EQ(BridgeCall(port_, token_, "Bridge.Cancel", {"call-a"})["result"], false);
  EXPECT_EQ(BridgeCall(port_, token_, "Bridge.Cancel", {"nobody"})["result"], false);
  EXPECT_EQ(BridgeCall(port_, token_, "Bridge.Cancel", {"call-b"})["result"], true);
  EXPECT_EQ(json::parse(b.get().body)["code"], "canceled");
  // A cancel that overtakes its call (another connection) still ends it when it arrives.
  EXPECT_EQ(BridgeCall(port_, token_, "Bridge.Cancel", {"call-c"})["result"], false);
  auto c = json::parse(
      PostAsync({{"name", "Svc.Wait"}, {"args", json::array()}, {"id", "call-c"}}).get().body);
  EXPECT_EQ(c["code"], "canceled");
}

TEST_F(BridgeServer, StoppingTheServerEndsEveryRunningCall) {
  auto a = PostAsync({{"name", "Svc.Wait"}, {"args", json::array()}, {"id", "call-a"}});
  auto b = PostAsync({{"name", "Svc.Wait"}, {"args", json::array()}});
  WaitForWaiting(2);
  // Stop must end both calls, the one with an id and the one without, since neither would return
  // on its own.
  server_->Stop();  // returns only once both handlers have returned
  EXPECT_TRUE(server_->CallsContext().Done());
  // get() blocks until each reply arrives, so a handler still waiting would hang the test here.
  a.get();
  b.get();
}
