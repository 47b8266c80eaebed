// The agent endpoint's start and settings over a real database and real sockets: the token
// is made only when none is stored (a failed read never replaces it), and a port change
// starts a switched-on server that could not start before.
#include <gtest/gtest.h>

#include <boost/asio.hpp>

#include "bindings/mcp_bind.h"
#include "mcp/policy.h"
#include "mcp/settings.h"
#include "unit/store/store_fixture.h"

namespace {

using tcp = boost::asio::ip::tcp;

uint16_t FreePort() {
  boost::asio::io_context io;
  tcp::acceptor a(io, tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
  return a.local_endpoint().port();
}

class McpServerTest : public testutil::StoreTest {
 protected:
  void TearDown() override {
    server_.Stop();
    StoreTest::TearDown();
  }
  bridge::Emitter em_;
  connection::Manager mgr_{&em_, nullptr, nullptr, nullptr};
  mcp::Server server_{mgr_, &em_, mcp::ServerOptions{}};
  mcp::RiskPolicyState policy_{
      [](std::string_view) -> core::Result<std::string> { return core::Fail("locked"); }};
  bindings::McpBind bind_{server_, policy_};
};

TEST_F(McpServerTest, TokenIsMadeOnlyWhenNoneIsStored) {
  auto first = mcp::Token();
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_EQ(first->size(), 48u);
  EXPECT_EQ(mcp::Token().value_or(""), *first);
  ASSERT_TRUE(bind_.SetMcpPort(FreePort()));

  // A read that fails (here: the table cannot be read) is no "missing setting": the start
  // fails and says why, and no new token is made.
  testutil::RawExec(db_path_, "ALTER TABLE settings RENAME TO settings_away");
  auto token = mcp::Token();
  ASSERT_FALSE(token);
  EXPECT_NE(token.error().Message().find("读取 MCP 令牌失败"), std::string::npos)
      << token.error().Message();
  auto started = server_.Start(core::Context::Background());
  ASSERT_FALSE(started);
  EXPECT_NE(started.error().Message().find("读取 MCP 令牌失败"), std::string::npos)
      << started.error().Message();
  EXPECT_FALSE(server_.Running());
  EXPECT_FALSE(bind_.GetMcpStatus());

  // Once the store reads again, the agents' token is the one they had.
  testutil::RawExec(db_path_, "ALTER TABLE settings_away RENAME TO settings");
  ASSERT_TRUE(server_.Start(core::Context::Background()));
  auto status = bind_.GetMcpStatus();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->token, *first);
  EXPECT_TRUE(status->running);
}

TEST_F(McpServerTest, PortChangeStartsASwitchedOnServerThatFailedToStart) {
  boost::asio::io_context io;
  tcp::acceptor taken(io, tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
  ASSERT_TRUE(bind_.SetMcpPort(taken.local_endpoint().port()));  // switched off: only stored
  EXPECT_FALSE(server_.Running());
  auto on = bind_.SetMcpEnabled(true);
  ASSERT_FALSE(on);  // the port is taken
  EXPECT_FALSE(server_.Running());

  const uint16_t port = FreePort();
  auto moved = bind_.SetMcpPort(port);
  ASSERT_TRUE(moved) << moved.error().Message();
  EXPECT_TRUE(server_.Running());
  EXPECT_EQ(server_.Endpoint(), "http://127.0.0.1:" + std::to_string(port));

  // Switched off, a port change is only stored.
  ASSERT_TRUE(bind_.SetMcpEnabled(false));
  ASSERT_TRUE(bind_.SetMcpPort(FreePort()));
  EXPECT_FALSE(server_.Running());
}

}  // namespace
