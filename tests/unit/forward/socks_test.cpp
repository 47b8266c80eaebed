// The SOCKS handshake parser: one table of whole handshakes and what each must give.
#include "forward/socks.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using forward::socks::Parse;
using Kind = forward::socks::Parsed::Kind;

// Builds raw bytes from ints; each value is cast to char, so 0xff and other values above 127 keep
// their low byte.
std::string B(std::initializer_list<int> bytes) {
  std::string s;
  for (int b : bytes) s += static_cast<char>(b);
  return s;
}

// Only the fields for the case's kind are checked: host, port, version and consumed for kConnect,
// and error and a non-empty reply for kRefuse.
struct Case {
  const char* name;
  std::string input;
  Kind kind;
  std::string host = {};
  int port = 0;
  int version = 0;
  std::string reply = {};  // kRefuse: the bytes answered before closing
};

TEST(SocksParse, Table) {
  // A version 5 greeting offering one method, 0 (no authentication); most version 5 cases put
  // their request right after it in the same buffer.
  const std::string v5hello = B({5, 1, 0});
  // The generic version 5 and version 4 failure answers expected from refusals that fail after the
  // method step.
  const std::string v5fail = B({5, 1, 0, 1, 0, 0, 0, 0, 0, 0});
  const std::string v4fail = B({0, 0x5b, 0, 0, 0, 0, 0, 0});
  // A full connect by domain name: address type 3, a length byte of 11, the 11 name bytes, then
  // the port as two big-endian bytes, 0 and 80, giving 80.
  const std::string name_req = v5hello + B({5, 1, 0, 3, 11}) + "example.com" + B({0, 80});
  // In "v5 ipv4" the port bytes 0x1f 0x90 give 0x1f90 = 8080; the IPv6 host is expected written
  // out in full, with no :: shortening.
  const Case cases[] = {
      {"v5 name", name_req, Kind::kConnect, "example.com", 80, 5},
      {"v5 ipv4", v5hello + B({5, 1, 0, 1, 10, 0, 0, 7, 0x1f, 0x90}), Kind::kConnect, "10.0.0.7",
       8080, 5},
      {"v5 ipv6",
       v5hello + B({5, 1, 0, 4, 0x20, 1, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 22}),
       Kind::kConnect, "2001:db8:0:0:0:0:0:1", 22, 5},
      {"v5 among other methods", B({5, 3, 2, 1, 0}) + name_req.substr(3), Kind::kConnect,
       "example.com", 80, 5},
      {"v4a name", B({4, 1, 0, 80, 0, 0, 0, 9}) + "bob" + B({0}) + "db.internal" + B({0}),
       Kind::kConnect, "db.internal", 80, 4},
      {"v4 address", B({4, 1, 0x0c, 0x38, 192, 168, 1, 2, 0}), Kind::kConnect, "192.168.1.2", 3128,
       4},
      // Waiting for the rest.
      {"empty", "", Kind::kNeedMore},
      {"v5 greeting only", v5hello, Kind::kNeedMore},
      {"v5 name cut short", name_req.substr(0, name_req.size() - 1), Kind::kNeedMore},
      {"v4a name unterminated", B({4, 1, 0, 80, 0, 0, 0, 9, 0}) + "db", Kind::kNeedMore},
      // Refusals.
      {"garbage", "GET / HTTP/1.1\r\n\r\n", Kind::kRefuse},
      {"v5 wants a password", B({5, 1, 2}), Kind::kRefuse, "", 0, 0, B({5, 0xff})},
      {"v5 no methods", B({5, 0}), Kind::kRefuse, "", 0, 0, B({5, 0xff})},
      {"v5 bind", v5hello + B({5, 2, 0, 1, 1, 2, 3, 4, 0, 80}), Kind::kRefuse, "", 0, 0,
       B({5, 7, 0, 1, 0, 0, 0, 0, 0, 0})},
      {"v5 udp associate", v5hello + B({5, 3, 0, 1, 1, 2, 3, 4, 0, 80}), Kind::kRefuse, "", 0, 0,
       B({5, 7, 0, 1, 0, 0, 0, 0, 0, 0})},
      {"v5 unknown address type", v5hello + B({5, 1, 0, 9, 1}), Kind::kRefuse, "", 0, 0,
       B({5, 8, 0, 1, 0, 0, 0, 0, 0, 0})},
      {"v5 empty name", v5hello + B({5, 1, 0, 3, 0, 0, 80}), Kind::kRefuse, "", 0, 0, v5fail},
      {"v5 name with NUL", v5hello + B({5, 1, 0, 3, 3, 'a', 0, 'b', 0, 80}), Kind::kRefuse, "", 0,
       0, v5fail},
      {"v5 name with newline", v5hello + B({5, 1, 0, 3, 3, 'a', '\n', 'b', 0, 80}), Kind::kRefuse,
       "", 0, 0, v5fail},
      {"v5 port 0", v5hello + B({5, 1, 0, 1, 1, 2, 3, 4, 0, 0}), Kind::kRefuse, "", 0, 0, v5fail},
      {"v4 bind", B({4, 2, 0, 80, 1, 2, 3, 4, 0}), Kind::kRefuse, "", 0, 0, v4fail},
      {"v4 address 0.0.0.0", B({4, 1, 0, 80, 0, 0, 0, 0, 0}), Kind::kRefuse, "", 0, 0, v4fail},
      {"v4a name with blank", B({4, 1, 0, 80, 0, 0, 0, 1, 0}) + "a b" + B({0}), Kind::kRefuse, "",
       0, 0, v4fail},
      {"v4a name too long", B({4, 1, 0, 80, 0, 0, 0, 1, 0}) + std::string(300, 'a'), Kind::kRefuse,
       "", 0, 0, v4fail},
      {"v4 user id of 64 KiB", B({4, 1, 0, 80, 1, 2, 3, 4}) + std::string(64 * 1024, 'u'),
       Kind::kRefuse, "", 0, 0, v4fail},
      {"v5 request of 64 KiB", B({5, 255}) + std::string(64 * 1024, '\x01'), Kind::kRefuse},
  };
  // Each case parses a complete input in one call, and every whole handshake must leave nothing
  // unconsumed.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = Parse(c.input);
    ASSERT_EQ(p.kind, c.kind);
    if (c.kind == Kind::kConnect) {
      EXPECT_EQ(p.request.host, c.host);
      EXPECT_EQ(p.request.port, c.port);
      EXPECT_EQ(p.request.version, c.version);
      EXPECT_EQ(p.consumed, c.input.size());
    }
    if (c.kind == Kind::kRefuse) {
      // A refusal always has an error text; an empty expected reply leaves the reply unchecked, as
      // for the garbage and the 64 KiB cases.
      EXPECT_FALSE(p.error.empty());
      if (!c.reply.empty()) {
        EXPECT_EQ(p.reply, c.reply);
      }
    }
  }
}

// A bare greeting already yields the method reply, so the server can answer it before the request
// arrives.
TEST(SocksParse, MethodChoiceAndClientDataAfterTheRequest) {
  auto p = Parse(B({5, 1, 0}));
  EXPECT_EQ(p.method_reply, B({5, 0}));
  // A client that sends its first bytes right behind the request: they are left over.
  std::string req = B({5, 1, 0, 5, 1, 0, 1, 127, 0, 0, 1, 0, 80});
  // consumed stops where the request ends, so the caller keeps the trailing "GET /" bytes as the
  // client's own data.
  p = Parse(req + "GET /");
  ASSERT_EQ(p.kind, Kind::kConnect);
  EXPECT_EQ(p.consumed, req.size());
  // Replies differ by version: version 5 sends ten bytes with a zero IPv4 address, and version 4
  // sends eight bytes starting with 0 and then status 0x5a or 0x5b.
  EXPECT_EQ(forward::socks::SuccessReply(5), B({5, 0, 0, 1, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(forward::socks::SuccessReply(4), B({0, 0x5a, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(forward::socks::FailureReply(4), B({0, 0x5b, 0, 0, 0, 0, 0, 0}));
}

}  // namespace
