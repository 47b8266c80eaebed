// Connection establishment against real OpenSSH servers: authentication kinds and their
// errors, host-key trust, the verify-only test, jump chains and misbehaving servers.
#include <dirent.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

#include "connection/host_key_trust.h"
#include "ssh_test_support.h"

namespace {

using ssh_test::World;

// rfind with a start position of 0 can only match at index 0, so this tests for a prefix without
// scanning the rest of `s`. An empty prefix always matches.
bool StartsWith(const std::string& s, const std::string& p) { return s.rfind(p, 0) == 0; }

// One login to try. `auth` is the host's authentication type as a string. An empty `key` selects
// the password path below, and `with_passphrase` adds the fixture's passphrase to the key.
struct AuthCase {
  const char* name;
  const char* auth;
  const char* key;  // fixture key kind, or "" for the password
  bool with_passphrase;
};

// Each case gets a fresh World, so no fingerprint or credential carries over from the previous
// login. A login counts as working only when a command runs over the connection and its output
// comes back.
TEST(SshConnect, EveryAuthenticationKindLogsIn) {
  REQUIRE_SSHD();
  const AuthCase cases[] = {
      {"password", "password", "", false},
      {"ed25519 (OpenSSH)", "private_key", "ed25519", false},
      {"ed25519 with passphrase", "private_key", "ed25519_pass", true},
      {"RSA PEM", "private_key", "rsa_pem", false},
      {"RSA PEM with passphrase", "private_key", "rsa_pem_pass", true},
      {"ECDSA PEM", "private_key", "ecdsa_pem", false},
      {"ECDSA (OpenSSH)", "private_key", "ecdsa", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Password login needs an account with a known password. When the fixture reports an empty
    // one, the case is skipped with a note instead of failing.
    if (std::string(c.auth) == "password" && sshd->Password().empty()) {
      std::cerr << "skipping password login: not running as root, no test account\n";
      continue;
    }
    World w;
    connection::Credentials cr;
    // `*c.key` is non-zero exactly when the key name is non-empty, so "" takes the password
    // branch.
    if (*c.key) {
      cr.private_key = core::SecretString(sshd->Key(c.key));
      if (c.with_passphrase) cr.passphrase = core::SecretString(sshd->Passphrase());
    } else {
      cr.password = core::SecretString(sshd->Password());
    }
    w.AddHost("h", sshd->Port("main"), sshd->User(), c.auth, std::move(cr));
    auto conn = w.Dial("h");
    ASSERT_TRUE(conn) << conn.error().Message();
    EXPECT_EQ(ssh_test::Exec(**conn, "echo velmora-ok"), "velmora-ok\n");
  }
}

// One dial that must fail. Going by how the cases fill `creds`, it is given positionally as
// password, private key, passphrase. A case with `needs_password` set is skipped when the fixture
// has no password account.
struct FailCase {
  const char* name;
  const char* auth;
  connection::Credentials creds;
  std::string want_prefix;  // expected beginning of the error text
  bool needs_password;
};

TEST(SshConnect, AuthenticationFailuresHaveTheirTexts) {
  REQUIRE_SSHD();
  const int port = sshd->Port("main");
  const std::string addr = "连接 127.0.0.1:" + std::to_string(port) + " 失败: ";
  const std::string pass_key = sshd->Key("ed25519_pass");
  // Only the wrong password reaches the server. The key and passphrase cases fail while parsing
  // the key, and the "not configured" and unknown-type cases fail on the configuration alone, so
  // their prefixes carry no address.
  const FailCase cases[] = {
      {"wrong password", "password", {"not-the-password", "", ""}, addr + "认证失败", true},
      {"wrong passphrase", "private_key", {"", pass_key, "wrong"}, "解析私钥失败: ", false},
      {"encrypted key, empty passphrase",
       "private_key",
       {"", pass_key, ""},
       "解析私钥失败: ",
       false},
      {"encrypted PEM, empty passphrase",
       "private_key",
       {"", sshd->Key("rsa_pem_pass"), ""},
       "解析私钥失败: ",
       false},
      {"not a key",
       "private_key",
       {"", "-----BEGIN NONSENSE-----\nabc\n", ""},
       "解析私钥失败: ",
       false},
      {"no password", "password", {"", "", ""}, "未配置密码", false},
      {"no key", "private_key", {"", "", ""}, "未配置私钥", false},
      {"unknown type", "kerberos", {"pw", "", ""}, "不支持的认证类型: kerberos", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needs_password && sshd->Password().empty()) continue;
    World w;
    // `cases` is const, so a clone is handed to the World. The case keeps its own secrets for the
    // checks below.
    w.AddHost("h", port, sshd->User(), c.auth, c.creds.Clone());
    auto conn = w.Dial("h");
    ASSERT_FALSE(conn);
    EXPECT_TRUE(StartsWith(conn.error().Message(), c.want_prefix)) << conn.error().Message();
    // The "not configured" texts are whole messages: beyond matching the prefix, nothing may be
    // appended to them.
    if (std::string(c.want_prefix).find("未配置") == 0) {
      EXPECT_EQ(conn.error().Message(), c.want_prefix);
    }
    // No secret ever appears in an error text.
    if (!c.creds.password.empty()) {
      EXPECT_EQ(conn.error().Message().find(c.creds.password.View()), std::string::npos);
    }
    if (!c.creds.passphrase.empty()) {
      EXPECT_EQ(conn.error().Message().find(c.creds.passphrase.View()), std::string::npos);
    }
  }
  // A locked credential vault stops the dial before anything reaches the server, so the
  // fingerprint store must stay empty.
  World locked;
  locked.AddHost("h", port, sshd->User(), "password", {"x", "", ""});
  locked.creds.locked = true;
  auto conn = locked.Dial("h");
  ASSERT_FALSE(conn);
  EXPECT_EQ(conn.error().Message(), "获取凭据失败: 保险箱未解锁，请先输入主密码");
  EXPECT_TRUE(locked.fps.Snapshot().empty());
}

// The host key is checked and stored during the handshake, before authentication. A user the
// server refuses still leaves exactly one stored fingerprint.
TEST(SshTrust, FirstConnectionStoresOneFingerprintEvenWhenAuthFails) {
  REQUIRE_SSHD();
  const std::string want = sshd->HostFingerprint("main");
  // The length matches the shape built further down: "SHA256:" (7) + 43 characters + "=" (1) = 51.
  ASSERT_EQ(want.size(), 51u);
  for (bool good : {true, false}) {
    SCOPED_TRACE(good ? "authentication succeeds" : "authentication fails");
    World w;
    // The same valid key, for a user the server does not accept when `good` is false.
    const std::string key = sshd->Key("ed25519");
    w.AddHost("h", sshd->Port("main"), good ? sshd->User() : "nobody-here", "private_key",
              {"", key, ""});
    auto conn = w.Dial("h");
    EXPECT_EQ(static_cast<bool>(conn), good);
    auto fps = w.fps.Snapshot();
    ASSERT_EQ(fps.size(), 1u);
    EXPECT_EQ(fps["h"], want);
    EXPECT_EQ(fps["h"].size(), 51u);
    EXPECT_EQ(fps["h"].back(), '=');
    // Exactly one save per first dial, whether or not the login then succeeds.
    EXPECT_EQ(w.fps.saves, 1);
  }
}

// If the fingerprint cannot be saved, the key must not be used: the dial fails and the store's
// error text reaches the message.
TEST(SshTrust, StoreFailureRejectsTheKey) {
  REQUIRE_SSHD();
  World w;
  w.AddHost("h", sshd->Port("main"), sshd->User(), "private_key", {"", sshd->Key("ed25519"), ""});
  w.fps.fail_save = true;
  auto conn = w.Dial("h");
  ASSERT_FALSE(conn);
  EXPECT_NE(conn.error().Message().find("database is locked"), std::string::npos);
}

TEST(SshTrust, ChangedHostKeyIsRefusedUntilTrustedAnew) {
  REQUIRE_SSHD();
  World w;
  w.AddHost("h", sshd->Port("jump2"), sshd->User(), "private_key", {"", sshd->Key("ed25519"), ""});
  ASSERT_TRUE(w.Dial("h"));
  const std::string old_fp = w.fps.Snapshot()["h"];
  // Guards the premise: if the rekey left the fingerprint unchanged, the mismatch checks below
  // would prove nothing.
  ASSERT_TRUE(sshd->Rekey("jump2"));
  ASSERT_NE(sshd->HostFingerprint("jump2"), old_fp);

  auto conn = w.Dial("h");
  ASSERT_FALSE(conn);
  EXPECT_EQ(conn.error().Message(), "主机指纹与已记录的不一致，可能存在中间人攻击风险");
  // core::Is matches the error's kind, not its text, so callers can branch on a mismatch whatever
  // the wording.
  EXPECT_TRUE(core::Is(conn.error(), connection::ErrHostKeyMismatch()));
  EXPECT_EQ(w.fps.Snapshot()["h"], old_fp);  // nothing overwritten

  // The verify-only test sees the mismatch too and stores nothing.
  auto tested = connection::TestSSH(core::Context::Background(), "", sshd->Key("ed25519"), "",
                                    w.hosts.hosts["h"], w.creds, w.fps, w.hosts);
  ASSERT_FALSE(tested);
  EXPECT_NE(tested.error().Message().find("中间人攻击"), std::string::npos);
  EXPECT_EQ(w.fps.Snapshot()["h"], old_fp);

  // With no expected fingerprint given, whatever key the host offers now is stored.
  ASSERT_TRUE(connection::TrustNewFingerprint(w.hosts.hosts["h"], w.fps));
  EXPECT_EQ(w.fps.Snapshot()["h"], sshd->HostFingerprint("jump2"));
  auto again = w.Dial("h");
  ASSERT_TRUE(again) << again.error().Message();
}

// The user trusts the key they were shown, nothing else: the mismatch names both
// fingerprints, and trusting with an expected fingerprint the server no longer offers (a man
// in the middle still there, or a key changed again) stores nothing.
TEST(SshTrust, OnlyTheShownKeyIsTrusted) {
  REQUIRE_SSHD();
  World w;
  w.AddHost("h", sshd->Port("jump1"), sshd->User(), "private_key",
            {"", sshd->Key("ed25519"), ""});
  ASSERT_TRUE(w.Dial("h"));
  const std::string old_fp = w.fps.Snapshot()["h"];
  ASSERT_TRUE(sshd->Rekey("jump1"));
  const std::string new_fp = sshd->HostFingerprint("jump1");

  auto conn = w.Dial("h");
  ASSERT_FALSE(conn);
  // The mismatch error carries a code and a JSON detail naming the host id, its address, the
  // stored and offered fingerprints and the key type, which is everything a prompt to the user
  // needs.
  ASSERT_EQ(conn.error().Code(), "host_key_mismatch") << conn.error().Message();
  auto detail = nlohmann::json::parse(conn.error().DetailJson());
  EXPECT_EQ(detail["hostId"], "h");
  EXPECT_EQ(detail["host"], "127.0.0.1:" + std::to_string(sshd->Port("jump1")));
  EXPECT_EQ(detail["stored"], old_fp);
  EXPECT_EQ(detail["offered"], new_fp);
  EXPECT_FALSE(detail["keyType"].get<std::string>().empty());
  EXPECT_EQ(new_fp.size(), 51u);

  // A well-formed fingerprint that the server does not offer: trusting it must fail as a mismatch
  // and leave the old value stored.
  const std::string other = "SHA256:" + std::string(43, 'A') + "=";
  auto refused = connection::TrustNewFingerprint(w.hosts.hosts["h"], w.fps, other);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(core::Is(refused.error(), connection::ErrHostKeyMismatch()));
  EXPECT_EQ(refused.error().Code(), "host_key_mismatch");
  EXPECT_EQ(w.fps.Snapshot()["h"], old_fp);

  // Trusting exactly the offered fingerprint stores it, and the next dial goes through.
  ASSERT_TRUE(connection::TrustNewFingerprint(w.hosts.hosts["h"], w.fps, new_fp));
  EXPECT_EQ(w.fps.Snapshot()["h"], new_fp);
  ASSERT_TRUE(w.Dial("h"));
}

// A stored fingerprint that cannot be read is not "nothing stored": the connection fails,
// whatever key the server shows is neither accepted nor stored.
TEST(SshTrust, AFailedFingerprintReadTrustsNothing) {
  REQUIRE_SSHD();
  World w;
  auto& h = w.AddHost("h", sshd->Port("main"), sshd->User(), "private_key",
                      {"", sshd->Key("ed25519"), ""});
  // With the fingerprint read failing, the fake store cannot say whether one exists. That must not
  // be treated as a first connection.
  w.fps.fail_get = true;
  auto conn = w.Dial("h");
  ASSERT_FALSE(conn);
  EXPECT_NE(conn.error().Message().find("读取已记录的主机指纹失败"), std::string::npos)
      << conn.error().Message();
  auto tested =
      connection::TestSSH(core::Context::Background(), "", "", "", h, w.creds, w.fps, w.hosts);
  ASSERT_FALSE(tested);
  EXPECT_NE(tested.error().Message().find("读取已记录的主机指纹失败"), std::string::npos);
  // Neither the dial nor the test saved a key after the failed read.
  EXPECT_EQ(w.fps.saves, 0);
}

// TestSSH only verifies. A non-empty typed key replaces the saved one, an empty one falls back to
// the host's saved key, and no fingerprint is ever saved.
TEST(SshTrust, TestConnectionNeverStores) {
  REQUIRE_SSHD();
  World w;
  auto& h = w.AddHost("h", sshd->Port("main"), sshd->User(), "private_key",
                      {"", sshd->Key("ed25519"), ""});
  // Typed key, no stored fingerprint: succeeds, stores nothing.
  ASSERT_TRUE(connection::TestSSH(core::Context::Background(), "", sshd->Key("ecdsa"), "", h,
                                  w.creds, w.fps, w.hosts));
  // Empty typed key on a saved host: the saved key fills in.
  auto saved =
      connection::TestSSH(core::Context::Background(), "", "", "", h, w.creds, w.fps, w.hosts);
  EXPECT_TRUE(saved) << saved.error().Message();
  EXPECT_TRUE(w.fps.Snapshot().empty());
  EXPECT_EQ(w.fps.saves, 0);
  // A new host (no id) with an empty password.
  store::Host fresh = h;
  fresh.id = "";
  fresh.auth_type = "password";
  auto none =
      connection::TestSSH(core::Context::Background(), "", "", "", fresh, w.creds, w.fps, w.hosts);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "未配置密码");
}

TEST(SshTrust, TrustNewFingerprintNeedsTheHostItself) {
  REQUIRE_SSHD();
  World w;
  int closed_port = 0;
  // Closing the listening descriptor at once leaves a local port number where connections are
  // refused.
  close(ssh_test::Listen(&closed_port));  // nothing listens there any more
  // Reachable only through a jump host: trusting never goes through it.
  auto& target =
      w.AddHost("t", closed_port, sshd->User(), "private_key", {"", sshd->Key("ed25519"), ""}, "j");
  w.AddHost("j", sshd->Port("main"), sshd->User(), "private_key", {"", sshd->Key("ed25519"), ""});
  // Trusting dials the target's own address, not the route through "j", so the closed port makes
  // it fail and nothing is stored.
  auto st = connection::TrustNewFingerprint(target, w.fps);
  ASSERT_FALSE(st);
  EXPECT_TRUE(StartsWith(st.error().Message(), "无法连接到主机以获取指纹: "))
      << st.error().Message();
  EXPECT_TRUE(w.fps.Snapshot().empty());
}

// Each connection reached through a jump holds the jump connection, which Jump() returns. Closing
// the outermost connection closes every hop below it.
TEST(SshJump, ChainOfThreeConnectsAndClosesInOrder) {
  REQUIRE_SSHD();
  World w;
  const std::string key = sshd->Key("ed25519");
  // A through B through C.
  w.AddHost("C", sshd->Port("jump2"), sshd->User(), "private_key", {"", key, ""});
  w.AddHost("B", sshd->Port("jump1"), sshd->User(), "private_key", {"", key, ""}, "C");
  // The target logs in with an RSA PEM key while the hops use ed25519, so a chain does not depend
  // on all hops sharing one key format.
  w.AddHost("A", sshd->Port("main"), sshd->User(), "private_key", {"", sshd->Key("rsa_pem"), ""},
            "B");
  auto a = w.Dial("A");
  ASSERT_TRUE(a) << a.error().Message();
  EXPECT_EQ(ssh_test::Exec(**a, "echo through-the-chain"), "through-the-chain\n");
  // Each hop trusted its own key on first use.
  auto fps = w.fps.Snapshot();
  // Three entries: each hop stored its own server's fingerprint under its own id.
  ASSERT_EQ(fps.size(), 3u);
  EXPECT_EQ(fps["A"], sshd->HostFingerprint("main"));
  EXPECT_EQ(fps["B"], sshd->HostFingerprint("jump1"));
  EXPECT_EQ(fps["C"], sshd->HostFingerprint("jump2"));

  auto b = (*a)->Jump();
  ASSERT_TRUE(b);
  auto c = b->Jump();
  ASSERT_TRUE(c);
  // C was dialled directly, so the chain ends there.
  EXPECT_FALSE(c->Jump());
  // B stays open while A is alive. Only A's Close takes it down.
  EXPECT_FALSE(b->IsClosed());
  (*a)->Close();
  EXPECT_TRUE(b->IsClosed());
  EXPECT_TRUE(c->IsClosed());
}

// Dropping the target connection from the server side must also end the jump connection it runs
// over.
TEST(SshJump, TargetConnectionDropClosesTheJumpHost) {
  REQUIRE_SSHD();
  World w;
  const std::string key = sshd->Key("ed25519");
  w.AddHost("B", sshd->Port("jump1"), sshd->User(), "private_key", {"", key, ""});
  w.AddHost("A", sshd->Port("main"), sshd->User(), "private_key", {"", key, ""}, "B");
  auto a = w.Dial("A");
  ASSERT_TRUE(a) << a.error().Message();
  auto b = (*a)->Jump();
  // The target's server ends the connection: the jump connection follows.
  auto ch = (*a)->OpenSession();
  ASSERT_TRUE(ch);
  // $PPID is the parent of the command's shell, the server process serving this connection.
  // Killing it ends the connection from the far side.
  ASSERT_TRUE((*ch)->RequestExec("kill -9 $PPID"));
  EXPECT_TRUE((*a)->Done().WaitFor(std::chrono::seconds(10)));
  EXPECT_TRUE(b->Done().WaitFor(std::chrono::seconds(10)));
}

TEST(SshJump, BrokenChainsFailClearly) {
  REQUIRE_SSHD();
  const std::string key = sshd->Key("ed25519");
  int closed_port = 0;
  close(ssh_test::Listen(&closed_port));
  struct Case {
    const char* name;
    // An empty jump id means the host is dialled directly.
    std::vector<std::tuple<std::string, int, std::string>> hosts;  // id, port, jump
    std::string dial;
    std::vector<std::string> want;  // substrings of the error
  };
  const int m = sshd->Port("main"), j1 = sshd->Port("jump1");
  // The cases are a two-host cycle, a host naming itself, a dangling jump id, a live jump host
  // facing a closed target port, and a jump host that is itself down. Each error must contain
  // every listed substring.
  const Case cases[] = {
      {"cycle A->B->A", {{"A", m, "B"}, {"B", j1, "A"}}, "A", {"连接跳板机失败: ", "循环"}},
      {"own jump host", {{"A", m, "A"}}, "A", {"连接跳板机失败: ", "循环"}},
      {"missing jump host", {{"A", m, "nope"}}, "A", {"获取跳板机信息失败: 跳板机已被删除（id nope）"}},
      {"jump host cannot reach target",
       {{"A", closed_port, "B"}, {"B", j1, ""}},
       "A",
       {"跳板机连接目标失败: "}},
      {"jump host down",
       {{"A", m, "B"}, {"B", closed_port, ""}},
       "A",
       {"连接跳板机失败: 连接 127.0.0.1:"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    World w;
    for (const auto& [id, port, jump] : c.hosts) {
      w.AddHost(id, port, sshd->User(), "private_key", {"", key, ""}, jump);
    }
    auto conn = w.Dial(c.dial);
    ASSERT_FALSE(conn);
    for (const auto& s : c.want) {
      EXPECT_NE(conn.error().Message().find(s), std::string::npos) << conn.error().Message();
    }
  }
}

// Peers that do not speak SSH fail at the connection stage, before any host key is offered, so no
// fingerprint is stored.
TEST(SshConnect, MisbehavingServersFailWithoutStoring) {
  REQUIRE_SSHD();
  struct Case {
    const char* name;
    std::string greeting;
  };
  const Case cases[] = {
      {"accepts and closes", ""},
      {"garbage instead of a banner", std::string(300, 'x') + "\r\nnot ssh at all\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ssh_test::BadServer server(c.greeting);
    World w;
    w.AddHost("h", server.port(), sshd->User(), "private_key", {"", sshd->Key("ed25519"), ""});
    auto conn = w.Dial("h");
    ASSERT_FALSE(conn);
    EXPECT_TRUE(StartsWith(conn.error().Message(),
                           "连接 127.0.0.1:" + std::to_string(server.port()) + " 失败: "))
        << conn.error().Message();
    EXPECT_TRUE(w.fps.Snapshot().empty());
  }
  // Nothing listening at all.
  int closed_port = 0;
  close(ssh_test::Listen(&closed_port));
  World w;
  w.AddHost("h", closed_port, sshd->User(), "private_key", {"", sshd->Key("ed25519"), ""});
  auto conn = w.Dial("h");
  ASSERT_FALSE(conn);
  // A plain refused connect must surface the system's error text.
  EXPECT_NE(conn.error().Message().find("Connection refused"), std::string::npos)
      << conn.error().Message();
}

TEST(SshConnect, CancelledContextStopsTheHandshake) {
  // A server that accepts and never speaks: only the context ends the wait.
  int port = 0;
  int lfd = ssh_test::Listen(&port);
  World w;
  w.AddHost("h", port, "u", "password", {"pw", "", ""});
  // The 300 ms deadline is the only thing that can end the wait, and the message must say so.
  auto ctx =
      core::Context::WithTimeout(core::Context::Background(), std::chrono::milliseconds(300));
  auto conn = connection::DialHost(ctx, w.hosts.hosts["h"], w.creds, w.fps, w.hosts);
  // The listener is closed only after DialHost returns, so the peer stays silent for the whole
  // wait.
  close(lfd);
  ASSERT_FALSE(conn);
  EXPECT_NE(conn.error().Message().find("deadline"), std::string::npos) << conn.error().Message();
}

// Sockets this process holds open.
int OpenSockets() {
  // Counts entries of /proc/self/fd whose link target begins with "socket:", which includes
  // listeners. Returns -1 when the directory cannot be opened.
  int n = 0;
  DIR* d = opendir("/proc/self/fd");
  if (d == nullptr) return -1;
  // readdir also yields "." and "..". Their readlink fails, so they are not counted, and the
  // directory's own descriptor is not a socket.
  while (dirent* e = readdir(d)) {
    // The buffer is zeroed and readlink gets one byte less than its size, so the text stays
    // terminated, since readlink adds no terminator.
    char target[64] = {};
    std::string link = std::string("/proc/self/fd/") + e->d_name;
    if (readlink(link.c_str(), target, sizeof target - 1) > 0 &&
        std::string(target).rfind("socket:", 0) == 0) {
      ++n;
    }
  }
  closedir(d);
  return n;
}

// Every way a connection ends gives its socket back: a server that is left logged in keeps
// a process and a login of the user's for each leaked one.
TEST(SshConnect, EveryEndingClosesTheSocket) {
  // Each way a connection can end, from both successful and failed dials, must bring the process's
  // socket count back to where it was.
  REQUIRE_SSHD();
  const std::string key = sshd->Key("ed25519");
  const int main_port = sshd->Port("main");
  ASSERT_GT(sshd->Port("jump1"), 0);
  // Built once, outside the cases, so its listening socket is part of every baseline instead of
  // showing up as a leak.
  ssh_test::BadServer garbage(std::string(300, 'x') + "\r\n");
  struct Case {
    const char* name;
    std::function<void(World&)> run;
  };
  const Case cases[] = {
      {"connected, then closed",
       [&](World& w) {
         w.AddHost("h", main_port, sshd->User(), "private_key", {"", key, ""});
         auto c = w.Dial("h");
         ASSERT_TRUE(c) << c.error().Message();
         (*c)->Close();
       }},
      {"connected, then released",
       [&](World& w) {
         w.AddHost("h", main_port, sshd->User(), "private_key", {"", key, ""});
         ASSERT_TRUE(w.Dial("h"));
       }},
      {"authentication refused",
       [&](World& w) {
         w.AddHost("h", main_port, "nobody-here", "private_key", {"", key, ""});
         ASSERT_FALSE(w.Dial("h"));
       }},
      {"host key does not match",
       [&](World& w) {
         w.AddHost("h", main_port, sshd->User(), "private_key", {"", key, ""});
         // Plants a fingerprint the server does not have, forcing the mismatch path after the
         // connection is open.
         w.fps.fp["h"] = "SHA256:" + std::string(43, 'A') + "=";
         ASSERT_FALSE(w.Dial("h"));
       }},
      {"connection test",
       [&](World& w) {
         auto& h = w.AddHost("h", main_port, sshd->User(), "private_key", {"", key, ""});
         ASSERT_TRUE(connection::TestSSH(core::Context::Background(), "", key, "", h, w.creds,
                                         w.fps, w.hosts));
       }},
      {"trusting a new key",
       [&](World& w) {
         auto& h = w.AddHost("h", main_port, sshd->User(), "private_key", {"", key, ""});
         ASSERT_TRUE(connection::TrustNewFingerprint(h, w.fps));
       }},
      {"through a jump host, then closed",
       [&](World& w) {
         w.AddHost("j", sshd->Port("jump1"), sshd->User(), "private_key", {"", key, ""});
         w.AddHost("t", main_port, sshd->User(), "private_key", {"", key, ""}, "j");
         auto c = w.Dial("t");
         ASSERT_TRUE(c) << c.error().Message();
         (*c)->Close();
       }},
      {"dropped by the network",
       [&](World& w) {
         // The relay lives only inside this lambda. After Cut, the loop polls up to 200 × 20 ms =
         // 4 s for the connection to notice the drop.
         ssh_test::Relay relay(main_port);
         w.AddHost("h", relay.port(), sshd->User(), "private_key", {"", key, ""});
         auto c = w.Dial("h");
         ASSERT_TRUE(c) << c.error().Message();
         relay.Cut();
         for (int i = 0; i < 200 && !(*c)->IsClosed(); ++i) {
           std::this_thread::sleep_for(std::chrono::milliseconds(20));
         }
         ASSERT_TRUE((*c)->IsClosed());
       }},
      {"garbage instead of a banner",
       [&](World& w) {
         w.AddHost("h", garbage.port(), sshd->User(), "private_key", {"", key, ""});
         ASSERT_FALSE(w.Dial("h"));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The baseline is taken per case. Three runs mean a leak of one socket per run shows up as a
    // difference of 3.
    const int before = OpenSockets();
    for (int i = 0; i < 3; ++i) {
      World w;
      c.run(w);
    }
    // A connection's I/O loop lets go of its socket as it winds down.
    int now = OpenSockets();
    // Closing can finish in the background, so the count is polled for up to 100 × 50 ms = 5 s,
    // stopping as soon as it is back to the baseline.
    for (int waited = 0; now > before && waited < 100; ++waited) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      now = OpenSockets();
    }
    // The count must match the baseline exactly: fewer would mean a socket counted in the baseline
    // was closed by a case.
    EXPECT_EQ(now, before);
  }
}

}  // namespace
