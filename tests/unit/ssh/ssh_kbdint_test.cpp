// Keyboard-interactive logins against real OpenSSH servers talking through PAM (fixture
// servers "kbdint": keyboard-interactive alone; "twofactor": a key, then keyboard-interactive),
// the login questions as the page sees them ("ssh:auth-prompt"), their answers, cancellation,
// time limit and context; and the cleaning of server texts.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "bridge/emitter.h"
#include "bridge/events.h"
#include "connection/auth_prompts.h"
#include "ssh/auth_prompt.h"
#include "ssh_test_support.h"

namespace {

using nlohmann::json;
using ssh_test::World;

#define REQUIRE_PAM_SERVERS()                                                            \
  REQUIRE_SSHD();                                                                        \
  if (sshd->Password().empty()) GTEST_SKIP() << "not root: no PAM servers, no password"; \
  ASSERT_GT(sshd->Port("kbdint"), 0);                                                    \
  ASSERT_GT(sshd->Port("twofactor"), 0)

// The page's side: an emitter whose listener (on the login's thread) plays the page, and the
// prompts that emit into it.
struct Fixture {
  explicit Fixture(std::chrono::milliseconds wait = connection::AuthPrompts::kWait)
      : prompts(&emitter, wait) {}
  connection::PromptFor For(const core::Context& ctx) {
    return [this, ctx](const store::Host& h) {
      return prompts.For(ctx, h.id, h.address + ":" + std::to_string(h.port));
    };
  }
  bridge::Emitter emitter;
  connection::AuthPrompts prompts;
  std::vector<json> events;
};

TEST(SshKbdInt, LoginsThroughPam) {
  REQUIRE_PAM_SERVERS();
  const std::string pw = sshd->Password();
  struct Case {
    const char* name;
    const char* server;
    const char* auth;
    const char* answer;  // what the page answers; nullptr: cancels
    bool ok;
    size_t prompts;     // events the page saw
    const char* error;  // part of the error text
  };
  const Case cases[] = {
      {"password host answers PAM's password prompt itself", "kbdint", "password", nullptr, true, 0,
       ""},
      {"agent host without keys: the page answers", "kbdint", "agent", "PW", true, 1, ""},
      {"the page cancels", "kbdint", "agent", nullptr, false, 1, "用户取消了登录"},
      {"a wrong answer", "kbdint", "agent", "wrong", false, 1, "认证失败"},
      {"key first, then the second step from the page", "twofactor", "private_key", "PW", true, 1,
       ""},
      {"key accepted, second step cancelled", "twofactor", "private_key", nullptr, false, 1,
       "用户取消了登录"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    // The page: answers or cancels each question.
    f.emitter.Listen([&](const std::string& name, const json& data) {
      if (name != bridge::events::kSshAuthPrompt) return;
      f.events.push_back(data);
      const std::string id = data["promptId"];
      if (c.answer == nullptr) {
        EXPECT_TRUE(f.prompts.Cancel(id));
      } else {
        std::string a = std::string(c.answer) == "PW" ? pw : c.answer;
        std::vector<core::SecretString> answers;
        answers.emplace_back(a);
        EXPECT_TRUE(f.prompts.Answer(id, std::move(answers)));
        // Taken once: a second answer finds nothing waiting.
        std::vector<core::SecretString> again;
        again.emplace_back(a);
        auto st = f.prompts.Answer(id, std::move(again));
        ASSERT_FALSE(st);
        EXPECT_EQ(st.error().Message(), "登录提示不存在或已结束");
      }
    });
    World w;
    connection::Credentials cr;
    if (std::string(c.auth) == "password") cr.password = core::SecretString(pw);
    if (std::string(c.auth) == "private_key")
      cr.private_key = core::SecretString(sshd->Key("ed25519"));
    w.AddHost("h", sshd->Port(c.server), sshd->User(), c.auth, std::move(cr));
    auto ctx = core::Context::Background();
    auto conn = connection::DialHost(ctx, w.hosts.hosts["h"], w.creds, w.fps, w.hosts, f.For(ctx));
    ASSERT_EQ(static_cast<bool>(conn), c.ok) << (conn ? "" : conn.error().Message());
    ASSERT_EQ(f.events.size(), c.prompts);
    if (c.prompts > 0) {
      const json& e = f.events[0];
      EXPECT_EQ(e["hostId"], "h");
      EXPECT_EQ(e["host"], "127.0.0.1:" + std::to_string(sshd->Port(c.server)));
      ASSERT_EQ(e["prompts"].size(), 1u);
      EXPECT_EQ(e["prompts"][0]["echo"], false);
      EXPECT_NE(e["prompts"][0]["text"].get<std::string>().find("assword"), std::string::npos);
      EXPECT_EQ(e.dump().find(pw), std::string::npos);  // no secret in the event
    }
    if (conn) {
      EXPECT_EQ(ssh_test::Exec(**conn, "echo kbd-ok"), "kbd-ok\n");
    } else {
      EXPECT_NE(conn.error().Message().find(c.error), std::string::npos) << conn.error().Message();
      EXPECT_EQ(conn.error().Message().find(pw), std::string::npos);
    }
    EXPECT_EQ(f.prompts.Pending(), 0u);
  }
}

TEST(SshKbdInt, WaitsEndByTimeContextAndShutdown) {
  REQUIRE_PAM_SERVERS();
  struct Case {
    const char* name;
    int how;  // 0: the wait's time limit, 1: the login's context, 2: shutdown (app quitting)
    const char* error;
  };
  const Case cases[] = {
      {"time limit", 0, "等待输入超时"},
      {"context cancelled", 1, "登录已中止"},
      {"app quitting", 2, "应用正在退出"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A short limit for the first case; the others would wait for the full two minutes.
    Fixture f(c.how == 0 ? std::chrono::milliseconds(300) : std::chrono::milliseconds(120000));
    auto ctx = core::Context::WithCancel(core::Context::Background());
    std::string seen;
    f.emitter.Listen([&](const std::string& name, const json& data) {
      if (name != bridge::events::kSshAuthPrompt) return;
      seen = data["promptId"];
      // A wrong number of answers is refused and the prompt keeps waiting.
      auto st = f.prompts.Answer(seen, {});
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().Message(), "回答数量与提示不符");
      EXPECT_EQ(f.prompts.Pending(), 1u);
      if (c.how == 1) ctx.Cancel();
      if (c.how == 2) f.prompts.Shutdown();
    });
    World w;
    w.AddHost("h", sshd->Port("kbdint"), sshd->User(), "agent", {});
    auto conn = connection::DialHost(ctx, w.hosts.hosts["h"], w.creds, w.fps, w.hosts, f.For(ctx));
    ASSERT_FALSE(conn);
    EXPECT_NE(conn.error().Message().find(c.error), std::string::npos) << conn.error().Message();
    EXPECT_FALSE(seen.empty());
    // An answer after the wait ended finds nothing.
    std::vector<core::SecretString> late;
    late.emplace_back("x");
    auto st = f.prompts.Answer(seen, std::move(late));
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), "登录提示不存在或已结束");
  }
}

TEST(SshKbdInt, PasswordJumpHostAnswersItsOwnPrompt) {
  REQUIRE_PAM_SERVERS();
  World w;
  w.AddHost("j", sshd->Port("kbdint"), sshd->User(), "password", {sshd->Password(), "", ""});
  w.AddHost("t", sshd->Port("main"), sshd->User(), "private_key", {"", sshd->Key("ed25519"), ""},
            "j");
  auto conn = w.Dial("t");
  ASSERT_TRUE(conn) << conn.error().Message();
  EXPECT_EQ(ssh_test::Exec(**conn, "echo through-kbd-jump"), "through-kbd-jump\n");
}

// Auth type "agent" with an encrypted identity file: its passphrase is asked of the page.
TEST(SshKbdInt, EncryptedIdentityFileAsksForItsPassphrase) {
  REQUIRE_SSHD();
  char tmpl[] = "/tmp/velmora-kbd-key-XXXXXX";
  const std::string dir = mkdtemp(tmpl);
  const std::string path = dir + "/work_key";
  { std::ofstream(path) << sshd->Key("ed25519_pass"); }
  chmod(path.c_str(), 0600);
  const char* sock = std::getenv("SSH_AUTH_SOCK");
  const std::string old_sock = sock ? sock : "";
  unsetenv("SSH_AUTH_SOCK");
  // "remember" keeps a passphrase in the vault only once it opened the key, only where the
  // prompt offered it (not with a locked vault), and a kept one answers the next login itself.
  struct Case {
    const char* name;
    std::string kept;    // kept before the login
    std::string answer;  // empty: cancel
    bool remember;       // what the page ticks
    bool locked;         // the vault
    bool ok;
    const char* error;
    bool offered;     // the event's "remember"
    bool kept_after;  // the answer was kept
  };
  const std::string pass = sshd->Passphrase();
  const Case cases[] = {
      {"the right passphrase", "", pass, false, false, true, "", true, false},
      {"the right one, remembered", "", pass, true, false, true, "", true, true},
      {"a wrong one is never remembered", "", "not-it", true, false, false,
       "私钥格式无效或口令错误", true, false},
      {"cancelled", "", "", true, false, false, "用户取消了登录", true, false},
      {"a locked vault offers nothing", "", pass, true, true, true, "", false, false},
      {"a stale kept one: asked again, replaced", "old-one", pass, true, false, true, "", true,
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    std::vector<json> seen;
    f.emitter.Listen([&](const std::string& name, const json& data) {
      if (name != bridge::events::kSshAuthPrompt) return;
      seen.push_back(data);
      if (c.answer.empty()) {
        EXPECT_TRUE(f.prompts.Cancel(data["promptId"]));
        return;
      }
      std::vector<core::SecretString> a;
      a.emplace_back(c.answer);
      EXPECT_TRUE(f.prompts.Answer(data["promptId"], std::move(a), c.remember));
    });
    World w;
    auto& h = w.AddHost("h", sshd->Port("main"), sshd->User(), "agent", {});
    h.identity_file = path;
    if (!c.kept.empty()) w.creds.kept["h"] = core::SecretString(c.kept);
    w.creds.locked = c.locked;
    auto ctx = core::Context::Background();
    auto conn = connection::DialHost(ctx, h, w.creds, w.fps, w.hosts, f.For(ctx));
    ASSERT_EQ(static_cast<bool>(conn), c.ok) << (conn ? "" : conn.error().Message());
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0]["name"], "私钥口令");
    EXPECT_EQ(seen[0]["instruction"], path);
    EXPECT_EQ(seen[0]["prompts"][0]["echo"], false);
    EXPECT_EQ(seen[0]["remember"], c.offered);
    if (!conn) {
      EXPECT_NE(conn.error().Message().find(c.error), std::string::npos) << conn.error().Message();
    }
    EXPECT_EQ(w.creds.keeps, c.kept_after ? 1 : 0);
    if (!c.kept_after) continue;
    EXPECT_EQ(w.creds.kept["h"].View(), pass);
    // The next login opens the key with the kept passphrase and asks nothing.
    seen.clear();
    auto again = connection::DialHost(ctx, h, w.creds, w.fps, w.hosts, f.For(ctx));
    ASSERT_TRUE(again) << again.error().Message();
    EXPECT_TRUE(seen.empty());
  }
  if (!old_sock.empty()) setenv("SSH_AUTH_SOCK", old_sock.c_str(), 1);
  std::string rm = "rm -rf '" + dir + "'";
  (void)std::system(rm.c_str());
}

TEST(AuthPromptText, ServerTextsAreBoundedAndCleaned) {
  struct Case {
    const char* name;
    std::string in;
    size_t max;
    bool multiline;
    std::string want;
  };
  const Case cases[] = {
      {"plain", "Verification code: ", 100, false, "Verification code: "},
      {"escape sequences lose their control bytes", "\x1b]0;pwned\x07\x1b[2JCode:", 100, false,
       "]0;pwned[2JCode:"},
      {"newline kept only where multiline", "line1\nline2\tx\r", 100, true, "line1\nline2\tx"},
      {"newline dropped in a prompt", "a\nb\tc", 100, false, "abc"},
      {"C1 controls and DEL dropped",
       "a\xc2\x9b"
       "31mb\x7f"
       "c",
       100, false, "a31mbc"},
      {"invalid UTF-8 replaced",
       "a\xff"
       "b",
       100, false,
       "a\xEF\xBF\xBD"
       "b"},
      {"cut on a character boundary", "\xe4\xbd\xa0\xe5\xa5\xbd", 4, false, "\xe4\xbd\xa0"},
      {"a megabyte cut to the bound", std::string(1 << 20, 'x'), ssh::kMaxAuthPromptBytes, false,
       std::string(ssh::kMaxAuthPromptBytes, 'x')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ssh::BoundPromptText(c.in, c.max, c.multiline), c.want);
  }
  struct PromptCase {
    std::string text;
    bool echo;
    bool password;
  };
  const PromptCase prompts[] = {
      {"Password: ", false, true},
      {"velmora-test@127.0.0.1's password: ", false, true},
      {"密码：", false, true},
      {"Password: ", true, false},
      {"Verification code: ", false, false},
      {"One-time password (OATH) for `velmora-test': ", false, false},
      {"Enter PASSCODE: ", false, false},
      {"验证码：", false, false},
  };
  for (const auto& p : prompts) {
    EXPECT_EQ(ssh::IsPasswordPrompt({p.text, p.echo}), p.password) << p.text;
  }
}

}  // namespace
