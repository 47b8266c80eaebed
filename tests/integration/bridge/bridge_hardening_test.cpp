// The bridge server against hostile and careless clients, over real loopback sockets: bodies
// are never read before the head passed the access checks, slow and idle clients are timed
// out, the connection cap holds, one request can never take the process down, errors carry
// their codes, and calls waiting on something end when the server stops.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio.hpp>
#include <functional>
#include <thread>

#include "bridge/server.h"
#include "support/http_client.h"

using bridge::json;
using testing_support::BridgeCall;
using testing_support::HttpRequest;

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

// A raw client: writes what it is told, reads until the server closes (or `limit` passes).
class RawClient {
 public:
  explicit RawClient(uint16_t port) : sock_(io_) {
    sock_.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  }
  void Send(const std::string& data) { asio::write(sock_, asio::buffer(data)); }
  // Everything the server sends until it closes the connection; stops early once `until`
  // has arrived. Gives up after `limit` (then `timed_out` is set).
  std::string ReadUntilClosed(std::chrono::milliseconds limit, const std::string& until = "") {
    std::string out;
    auto deadline = std::chrono::steady_clock::now() + limit;
    sock_.non_blocking(true);
    char buf[4096];
    for (;;) {
      boost::system::error_code ec;
      size_t n = sock_.read_some(asio::buffer(buf), ec);
      if (n > 0) out.append(buf, n);
      if (!until.empty() && out.find(until) != std::string::npos) return out;
      if (ec == asio::error::would_block) {
        if (std::chrono::steady_clock::now() > deadline) {
          timed_out = true;
          return out;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        continue;
      }
      if (ec) {
        closed = true;
        return out;
      }
    }
  }
  bool closed = false;
  bool timed_out = false;

 private:
  asio::io_context io_;
  tcp::socket sock_;
};

class BridgeHardening : public ::testing::Test {
 protected:
  void Start(bridge::ServerOptions o) {
    registry_.Add("Svc.Echo", [](std::string s) { return s; });
    registry_.Add("Svc.Int", [](int32_t v) { return v; });
    registry_.Add("Svc.Coded", []() -> core::Status {
      return core::FailWrap("SSH 连接失败",
                            core::Error("主机指纹与已记录的不一致")
                                .WithCode("host_key_mismatch", R"({"stored":"SHA256:a"})"));
    });
    registry_.Add("Svc.WaitForQuit", [this]() -> core::Status {
      waiting_.store(true);
      const core::Context& ctx = bridge::CurrentCallContext();
      ctx.Wait();
      return core::Fail(ctx.Err());
    });
    o.token = token_;
    server_ = std::make_shared<bridge::Server>(registry_, o);
    ASSERT_TRUE(server_->Start().has_value());
    port_ = server_->Port();
  }
  void TearDown() override {
    if (server_) server_->Stop();
  }
  // Polls cond for up to `limit`; true once it holds.
  static bool Await(const std::function<bool()>& cond,
                    std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!cond()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
  }

  // One event-stream reader that never reads (a tiny receive buffer) and one that does,
  // while 8 MiB of events go out: the stalled one loses its stream and its connection,
  // the other sees every event and calls still work.
  void ExpectStalledReaderDropped() {
    asio::io_context io;
    tcp::socket stalled(io);
    stalled.open(tcp::v4());
    stalled.set_option(asio::socket_base::receive_buffer_size(4096));
    stalled.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_));
    asio::write(stalled, asio::buffer(Head("GET", "/bridge/events",
                                           "Authorization: Bearer " + token_ + "\r\n")));
    testing_support::EventStream reader(port_, token_);
    ASSERT_TRUE(Await([&] { return server_->StreamClients() == 2; }));

    std::atomic<bool> saw_last{false};
    std::atomic<int> seen{0};
    std::thread drain([&] {  // counts events by their names, without parsing 8 MiB
      std::string msg;
      while (reader.NextMessageBytes(&msg) > 0) {
        for (size_t at = msg.find(R"("name":"bulk")"); at != std::string::npos;
             at = msg.find(R"("name":"bulk")", at + 1)) {
          ++seen;
        }
        if (msg.find(R"("name":"last")") != std::string::npos) return saw_last.store(true);
      }
    });
    // Published at the pace of the reader that reads (a few events ahead of it).
    auto bulk = std::make_shared<const std::string>(
        json{{"name", "bulk"}, {"data", std::string(128 * 1024, 'x')}}.dump());
    for (int i = 0; i < 64; ++i) {
      server_->Publish(bulk);
      if (!Await([&] { return seen.load() >= i - 2; })) {
        ADD_FAILURE() << "the reading client fell behind at event " << i;
        break;
      }
    }
    server_->Publish(std::make_shared<const std::string>(R"({"name":"last","data":null})"));
    drain.join();
    EXPECT_TRUE(saw_last.load());
    EXPECT_TRUE(Await([&] { return server_->StreamClients() == 1 && server_->Connections() == 1; }))
        << "streams " << server_->StreamClients() << ", connections " << server_->Connections();
    EXPECT_EQ(BridgeCall(port_, token_, "Svc.Echo", {"after"})["result"], "after");
    reader.Close();
  }

  std::string Head(const std::string& method, const std::string& target,
                   const std::string& extra) const {
    return method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) +
           "\r\n" + extra + "\r\n";
  }

  bridge::Registry registry_;
  std::shared_ptr<bridge::Server> server_;
  uint16_t port_ = 0;
  const std::string token_ = "hardening-token-42";
  std::atomic<bool> waiting_{false};
};

}  // namespace

// One request used to end the process: a deeply nested body overflowed the stack, and an
// invalid UTF-8 byte made the error reply throw on the I/O thread.
TEST_F(BridgeHardening, OneRequestCannotTakeTheServerDown) {
  bridge::ServerOptions o;
  Start(o);
  const std::map<std::string, std::string> auth{{"Authorization", "Bearer " + token_},
                                                {"Content-Type", "application/json"}};
  struct Case {
    const char* what;
    std::string body;
    const char* error_part;
  } cases[] = {
      {"arrays 100,000 deep",
       R"({"name":"Svc.Echo","args":)" + std::string(100000, '[') + std::string(100000, ']') + "}",
       "嵌套过深"},
      {"objects 70 deep",
       R"({"name":"Svc.Echo","args":[)" +
           [] {
             std::string s;
             for (int i = 0; i < 70; ++i) s += R"({"a":)";
             s += "1";
             for (int i = 0; i < 70; ++i) s += "}";
             return s;
           }() +
           "]}",
       "嵌套过深"},
      {"invalid UTF-8 byte", "{\"name\":\"VaultBind.IsFirstRun\",\"args\":[\"\xff\"]}",
       "请求无法解析"},
      {"invalid UTF-8 in a name", "{\"name\":\"Svc.\xc3\x28\",\"args\":[]}", ""},
      {"integer past int32", R"({"name":"Svc.Int","args":[4294967376]})", "参数 1"},
      {"2^63", R"({"name":"Svc.Int","args":[9223372036854775808]})", "参数 1"},
      {"1e300", R"({"name":"Svc.Int","args":[1e300]})", "参数 1"},
      {"a NUL byte and garbage after the value",
       std::string(R"({"name":"Svc.Echo","args":["x"]})") + '\0' + "garbage", "NUL"},
      {"a second value after the first", R"({"name":"Svc.Echo","args":["x"]} {})", "end of input"},
  };
  for (const auto& c : cases) {
    auto r = HttpRequest(port_, "POST", "/bridge/call", c.body, auth);
    ASSERT_EQ(r.status, 200) << c.what;
    json reply = json::parse(r.body, nullptr, false);  // the reply is valid JSON (and UTF-8)
    ASSERT_FALSE(reply.is_discarded()) << c.what << ": " << r.body;
    EXPECT_EQ(reply["ok"], false) << c.what;
    EXPECT_NE(reply["error"].get<std::string>().find(c.error_part), std::string::npos)
        << c.what << ": " << reply["error"];
  }
  EXPECT_EQ(BridgeCall(port_, token_, "Svc.Echo", {"still here"})["result"], "still here");
  EXPECT_EQ(BridgeCall(port_, token_, "Svc.Int", {-7})["result"], -7);
}

TEST_F(BridgeHardening, ErrorsCarryTheirCodeBesideTheText) {
  Start({});
  auto coded = BridgeCall(port_, token_, "Svc.Coded");
  EXPECT_EQ(coded["error"], "SSH 连接失败: 主机指纹与已记录的不一致");
  EXPECT_EQ(coded["code"], "host_key_mismatch");
  EXPECT_EQ(coded["detail"]["stored"], "SHA256:a");
  EXPECT_EQ(BridgeCall(port_, token_, "No.Such")["code"], "unknown_method");
  EXPECT_EQ(BridgeCall(port_, token_, "Svc.Echo", {1})["code"], "bad_argument");
  EXPECT_FALSE(BridgeCall(port_, token_, "Svc.Echo", {"x"}).contains("code"));
}

// A client announcing a large body gets its refusal from the head alone: the body is never
// read (60 such clients used to take the process to 2 GB).
TEST_F(BridgeHardening, RefusalsComeFromTheHeadBeforeAnyBody) {
  bridge::ServerOptions o;
  o.max_body = 1024 * 1024;
  Start(o);
  struct Case {
    const char* what;
    std::string head;
    const char* status;
  } cases[] = {
      {"no token", Head("POST", "/bridge/call", "Content-Length: 33554432\r\n"), "401"},
      {"foreign origin",
       Head("POST", "/bridge/call",
            "Authorization: Bearer " + token_ +
                "\r\nOrigin: http://evil.example\r\nContent-Length: 33554432\r\n"),
       "403"},
      {"over the route's limit",
       Head("POST", "/bridge/call",
            "Authorization: Bearer " + token_ + "\r\nContent-Length: 33554432\r\n"),
       "413"},
      {"body on a page request", Head("GET", "/", "Content-Length: 1000000\r\n"), "413"},
  };
  for (const auto& c : cases) {
    RawClient client(port_);
    client.Send(c.head);  // and not one byte of the announced body
    std::string reply = client.ReadUntilClosed(std::chrono::seconds(20), "\r\n\r\n");
    EXPECT_EQ(reply.substr(0, 12), std::string("HTTP/1.1 ") + c.status) << c.what << ": " << reply;
  }
}

TEST_F(BridgeHardening, SlowAndIdleClientsAreTimedOut) {
  bridge::ServerOptions o;
  o.head_timeout = std::chrono::milliseconds(300);
  o.idle_timeout = std::chrono::milliseconds(300);
  Start(o);
  // A head sent a byte at a time, too slowly, and a kept-alive connection that says nothing
  // more: both are closed by the server.
  RawClient slow(port_);
  slow.Send("G");
  slow.ReadUntilClosed(std::chrono::seconds(20));
  EXPECT_TRUE(slow.closed);

  RawClient idle(port_);
  idle.Send(Head("GET", "/", ""));
  std::string page = idle.ReadUntilClosed(std::chrono::seconds(20));
  EXPECT_EQ(page.substr(0, 12), "HTTP/1.1 200");
  EXPECT_TRUE(idle.closed);
}

TEST_F(BridgeHardening, ConnectionCapHoldsAndFreesUp) {
  bridge::ServerOptions o;
  o.max_connections = 8;
  o.head_timeout = std::chrono::seconds(2);
  Start(o);
  std::vector<std::unique_ptr<RawClient>> hogs;
  for (int i = 0; i < 8; ++i) hogs.push_back(std::make_unique<RawClient>(port_));
  for (int i = 0; i < 200 && server_->Connections() < 8; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_EQ(server_->Connections(), 8u);
  RawClient extra(port_);
  extra.Send(Head("GET", "/", ""));
  std::string reply = extra.ReadUntilClosed(std::chrono::seconds(20));
  EXPECT_TRUE(extra.closed);
  EXPECT_EQ(reply, "");  // refused without an answer
  // The hogs time out and real calls get through again.
  hogs.clear();
  for (int i = 0; i < 400 && server_->Connections() > 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(BridgeCall(port_, token_, "Svc.Echo", {"after"})["result"], "after");
}

// A stream closed for its backlog closes its socket at once, even with a write stuck on it.
TEST_F(BridgeHardening, StalledStreamReaderOverBacklogIsDropped) {
  bridge::ServerOptions o;
  o.max_stream_backlog = 1024 * 1024;
  Start(o);
  ExpectStalledReaderDropped();
}

// A stream write that makes no progress ends with the write time-out, like an answer's.
TEST_F(BridgeHardening, StalledStreamReaderPastWriteTimeoutIsDropped) {
  bridge::ServerOptions o;
  o.write_timeout = std::chrono::milliseconds(500);
  Start(o);
  ExpectStalledReaderDropped();
}

// Clients without the token have their own, smaller cap: a pile of idle connections makes
// room for new ones (the oldest go first) instead of starving the page's calls and stream.
TEST_F(BridgeHardening, ConnectionsWithoutTheTokenHaveTheirOwnCap) {
  bridge::ServerOptions o;
  o.max_connections = 32;
  o.max_unauthenticated = 4;
  o.head_timeout = std::chrono::seconds(60);
  Start(o);
  testing_support::EventStream page(port_, token_);  // showed the token: not among them
  std::vector<std::unique_ptr<RawClient>> hogs;
  for (int i = 0; i < 8; ++i) {
    hogs.push_back(std::make_unique<RawClient>(port_));
    ASSERT_TRUE(Await([&] { return server_->Connections() == size_t(std::min(i + 2, 5)); }));
  }
  // Each new idle connection pushed out the oldest one, long before its head time-out.
  for (int i = 0; i < 4; ++i) {
    hogs[i]->ReadUntilClosed(std::chrono::seconds(10));
    EXPECT_TRUE(hogs[i]->closed) << i;
  }
  // Calls with the token still get in, and the page's stream is untouched.
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(BridgeCall(port_, token_, "Svc.Echo", {"in"})["result"], "in");
  }
  server_->Publish(std::make_shared<const std::string>(R"({"name":"still","data":1})"));
  auto batch = page.NextBatch();
  ASSERT_TRUE(batch.has_value());
  EXPECT_EQ((*batch)[0]["name"], "still");
  page.Close();
}

// A call waiting on a peer or the user (a model stream, a consent) ends when the server
// stops, instead of holding up the application's quit.
TEST_F(BridgeHardening, WaitingCallsEndWhenTheServerStops) {
  Start({});
  json reply;
  std::thread caller([&] { reply = BridgeCall(port_, token_, "Svc.WaitForQuit"); });
  for (int i = 0; i < 2000 && !waiting_.load(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(waiting_.load());
  server_->Stop();  // returns: the waiting call was cancelled
  caller.join();
  EXPECT_NE(reply.value("ok", true), true);  // no answer after the stop, or a refusal
  server_.reset();
}
