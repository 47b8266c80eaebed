// ssh:// links from the command line and from a second start: what opens, what is refused.
#include "app/ssh_link.h"

#include <gtest/gtest.h>

namespace app {
namespace {

// Expected parse of one accepted link. An empty user means the link names none, and port 22 is
// what a link without a port yields, as the first and fifth cases show.
struct Good {
  const char* link;
  const char* user;
  const char* host;
  uint16_t port;
};

// Covers an upper-case scheme, a trailing slash, bracketed IPv6 literals (the host comes back
// without brackets), a host ending in a dot, and 65535 as the highest port accepted.
TEST(SshLink, AcceptsAddressForms) {
  const Good cases[] = {
      {"ssh://example.com", "", "example.com", 22},
      {"ssh://velmora-test@127.0.0.1:2222", "velmora-test", "127.0.0.1", 2222},
      {"SSH://Root@Web-01.prod.example.com:22/", "Root", "Web-01.prod.example.com", 22},
      {"ssh://deploy@[::1]:2200", "deploy", "::1", 2200},
      {"ssh://[fe80::1]", "", "fe80::1", 22},
      {"ssh://a_b.c@host.:65535", "a_b.c", "host.", 65535},
  };
  for (const Good& c : cases) {
    SCOPED_TRACE(c.link);
    auto l = ParseSshLink(c.link);
    ASSERT_TRUE(l) << l.error().Message();
    EXPECT_EQ(l->user, c.user);
    EXPECT_EQ(l->host, c.host);
    EXPECT_EQ(l->port, c.port);
    // The canonical spelling reads back to the same address.
    auto again = ParseSshLink(FormatSshLink(*l));
    ASSERT_TRUE(again);
    EXPECT_EQ(again->host, l->host);
    EXPECT_EQ(again->port, l->port);
    EXPECT_EQ(again->user, l->user);
  }
}

TEST(SshLink, RefusesWhatIsNotJustAnAddress) {
  const std::string cases[] = {
      "ssh://",
      "ssh:///",
      "ssh://-oProxyCommand=x",
      "ssh://-oProxyCommand=touch%20/tmp/x@host",
      "ssh://user@-host",
      "ssh://-user@host",
      "ssh://user@host:0",
      "ssh://user@host:65536",
      "ssh://user@host:abc",
      "ssh://user@host:",
      "ssh://user@host:22:23",
      "ssh://user@host/path",
      "ssh://user@host?cmd=x",
      "ssh://user@host#x",
      "ssh://user;fingerprint=x@host",
      "ssh://a@b@host",
      "ssh://user@host\nrm -rf ~",
      "ssh://user@ho st",
      "ssh://user@h\xc3\xa9st",
      "ssh://[::1",
      "ssh://[nothex]",
      "ssh://host..example",
      "http://host",
      "ssh:host",
      std::string("ssh://ho\0st", 11),
      "ssh://" + std::string(10 * 1024, 'a'),
      "ssh://" + std::string(300, 'a') + ".com",
  };
  // Every case must be refused: option-like leading dashes, ports outside 1-65535 or not a single
  // number, any path, query, fragment or parameter, a second @, control, space, non-ASCII or NUL
  // bytes, bad brackets, an empty label, another scheme and oversized input.
  for (const std::string& c : cases) {
    // The trace is cut to 80 characters so the 10 KiB case does not flood the failure output.
    SCOPED_TRACE(c.substr(0, 80));
    auto l = ParseSshLink(c);
    ASSERT_FALSE(l);
    // All refusals share one message prefix; only that prefix is checked, so the detail after it
    // may change freely.
    EXPECT_TRUE(l.error().Message().starts_with("ssh 链接无效: ")) << l.error().Message();
  }
}

}  // namespace
}  // namespace app
