// Checking forward rules as the page sends them, and storing them in a real database file.
#include "forward/rule.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "store/database.h"
#include "store/forward_repo.h"
#include "store/host_repo.h"
#include "unit/store/store_fixture.h"

namespace {

using nlohmann::json;

// A valid local rule that each case below changes in one key; it has no bindAddress, so the
// decoder's default for the kind is what the tests see.
json Local() {
  return json{{"hostId", "h1"},         {"kind", "local"},    {"bindPort", 8080},
              {"targetHost", "db.lan"}, {"targetPort", 5432}, {"name", "db"}};
}

TEST(ForwardRule, DefaultsAndKinds) {
  auto r = forward::DecodeRule(Local());
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->bind_address, "127.0.0.1");
  auto remote = Local();
  remote["kind"] = "remote";
  r = forward::DecodeRule(remote);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->bind_address, "localhost");
  auto dyn = json{{"hostId", "h1"},
                  {"kind", "dynamic"},
                  {"bindPort", 1080},
                  {"targetHost", "ignored"},
                  {"targetPort", 9}};
  // A dynamic rule keeps no target: the decoder clears targetHost to empty and targetPort to 0
  // even when the page sends them.
  r = forward::DecodeRule(dyn);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->target_host, "");
  EXPECT_EQ(r->target_port, 0);
  // IPv6 loopback counts as loopback, so it passes without any opt-in.
  auto v6 = Local();
  v6["bindAddress"] = "::1";
  EXPECT_TRUE(forward::DecodeRule(v6));
}

// Every case must be refused, and its message must contain the case's substring, so the user
// learns which field was wrong.
TEST(ForwardRule, BadInputIsRefusedWithAClearError) {
  struct Case {
    const char* name;
    const char* key;
    json value;
    const char* says;
  };
  // The port cases cover both range ends (0 and 65536), a negative value, text, a fraction and an
  // unsigned 64-bit maximum, so the decoder must check both type and range.
  const Case cases[] = {
      {"port 0", "bindPort", 0, "监听端口"},
      {"port 65536", "bindPort", 65536, "监听端口"},
      {"port -1", "bindPort", -1, "监听端口"},
      {"port abc", "bindPort", "abc", "监听端口"},
      {"port 80.5", "bindPort", 80.5, "监听端口"},
      {"port huge", "bindPort", 18446744073709551615ull, "监听端口"},
      {"target port 0", "targetPort", 0, "目标端口"},
      {"target port text", "targetPort", "5432", "目标端口"},
      {"bind not an address", "bindAddress", "my-laptop", "不是 IP 地址"},
      {"bind with junk", "bindAddress", "127.0.0.1; rm", "不是 IP 地址"},
      {"bind on every interface", "bindAddress", "0.0.0.0", "对局域网开放"},
      {"bind on a LAN address", "bindAddress", "192.168.1.20", "对局域网开放"},
      {"bind on every v6 interface", "bindAddress", "::", "对局域网开放"},
      {"target with NUL", "targetHost", std::string("db\0evil", 7), "控制字符"},
      {"target with newline", "targetHost", "db\nx", "控制字符"},
      {"target of 1 MB", "targetHost", std::string(1 << 20, 'a'), "过长"},
      {"target empty", "targetHost", "", "目标主机"},
      {"unknown kind", "kind", "tunnel", "类型"},
      {"no host", "hostId", "", "主机"},
      {"flag as text", "autoStart", "yes", "布尔"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto j = Local();
    // Assigning through the key replaces the value or adds the key, so the bindAddress cases add a
    // key that Local() lacks.
    j[c.key] = c.value;
    auto r = forward::DecodeRule(j);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().Message().find(c.says), std::string::npos) << r.error().Message();
  }
  // Input that is not an object, such as an array or null, gives an error result, not a rule.
  EXPECT_FALSE(forward::DecodeRule(json::array()));
  EXPECT_FALSE(forward::DecodeRule(json()));
}

// A non-loopback bind fails with code non_loopback_bind until allowNonLoopback is true.
TEST(ForwardRule, OpenToTheNetworkOnlyWhenConfirmed) {
  auto j = Local();
  j["bindAddress"] = "0.0.0.0";
  auto r = forward::DecodeRule(j);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Code(), "non_loopback_bind");
  j["allowNonLoopback"] = true;
  EXPECT_TRUE(forward::DecodeRule(j));
  auto remote = Local();
  remote["kind"] = "remote";
  remote["bindAddress"] = "0.0.0.0";
  EXPECT_FALSE(forward::DecodeRule(remote));
  remote["bindAddress"] = "127.0.0.1";
  EXPECT_TRUE(forward::DecodeRule(remote));
}

// An empty subclass of the store fixture, so these tests run as their own TEST_F suite.
class ForwardStore : public testutil::StoreTest {};

// A minimal ssh host; a forward rule can only be saved once its host exists in the store.
store::Host SshHost(const std::string& id) {
  store::Host h;
  h.id = id;
  h.name = id;
  h.type = "ssh";
  h.address = "127.0.0.1";
  h.username = "u";
  return h;
}

// One rule for each of two hosts, to show that updating and deleting touch only the intended
// host's rules.
TEST_F(ForwardStore, SavedListedReplacedAndDeletedWithTheHost) {
  auto h1 = SshHost("h1"), h2 = SshHost("h2");
  ASSERT_TRUE(store::AddHost(h1));
  ASSERT_TRUE(store::AddHost(h2));
  auto rule = forward::DecodeRule(Local());
  ASSERT_TRUE(rule);
  // On an insert SaveForward returns the new rule's id, which the later lookups use.
  auto id = store::SaveForward(*rule);
  ASSERT_TRUE(id) << id.error().Message();
  // The copy for h2 survives the deletion of h1 and is counted afterwards.
  auto other = *rule;
  other.host_id = "h2";
  ASSERT_TRUE(store::SaveForward(other));

  auto got = store::GetForward(*id);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->target_host, "db.lan");
  EXPECT_EQ(got->bind_address, "127.0.0.1");
  // got carries the stored id, so this save updates in place; the list for h1 still holds exactly
  // one rule.
  got->target_port = 6432;
  ASSERT_TRUE(store::SaveForward(*got));
  EXPECT_EQ(store::GetForward(*id)->target_port, 6432);
  ASSERT_EQ(store::ListForwards("h1")->size(), 1u);

  // Another host's rule cannot be taken over by id; a rule for a missing host is refused.
  auto stolen = *got;
  stolen.host_id = "h2";
  // stolen keeps the id of h1's rule, so saving it under h2 would move that rule; the store
  // refuses instead.
  EXPECT_FALSE(store::SaveForward(stolen));
  auto orphan = *rule;
  orphan.host_id = "gone";
  auto o = store::SaveForward(orphan);
  ASSERT_FALSE(o);
  EXPECT_NE(o.error().Message().find("主机不存在"), std::string::npos);

  // Deleting a host removes its forward rules too, whether they are looked up by host list or by
  // id.
  ASSERT_TRUE(store::DeleteHost("h1"));
  EXPECT_TRUE(store::ListForwards("h1")->empty());
  EXPECT_FALSE(store::GetForward(*id));
  EXPECT_EQ(store::ListAllForwards()->size(), 1u);  // h2's rule stays
  ASSERT_TRUE(store::DeleteForward(store::ListForwards("h2")->front().id));
  EXPECT_TRUE(store::ListAllForwards()->empty());
}

}  // namespace
