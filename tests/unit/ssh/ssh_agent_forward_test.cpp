// Agent forwarding against a real OpenSSH server and a real ssh-agent started here: a host
// that forwards the agent lets `ssh-add -l` in its shell list the local agent's key, a host
// that does not (or a local side without an agent) gives the shell no agent at all, and what
// the server may ask of the agent is limited to listing and signing, within a size bound.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <cstdio>
#include <fstream>

#include "ssh/agent_relay.h"
#include "ssh_test_support.h"
#include "terminal/ssh_terminal.h"

namespace {

using ssh_test::World;

std::string Msg(uint32_t len, unsigned char type, const std::string& body = {}) {
  std::string m;
  for (int s = 24; s >= 0; s -= 8) m.push_back(static_cast<char>((len >> s) & 0xff));
  m.push_back(static_cast<char>(type));
  return m + body;
}
std::string Request(unsigned char type, const std::string& body = {}) {
  return Msg(static_cast<uint32_t>(body.size() + 1), type, body);
}
std::string Str(const std::string& s) {
  return Msg(static_cast<uint32_t>(s.size()), s[0], s.substr(1));
}

TEST(AgentRequestFilter, RelaysListingAndSigningOnly) {
  const std::string sign = Request(13, Str("key-blob") + Str("data") + std::string(4, '\0'));
  struct Case {
    const char* name;
    std::string stream;
    bool relayed;
    const char* why;  // part of Why() when refused
  };
  const Case cases[] = {
      {"list identities", Request(11), true, ""},
      {"sign, then list", sign + Request(11), true, ""},
      {"session binding", Request(27, Str("session-bind@openssh.com") + "xyz"), true, ""},
      {"extension query", Request(27, Str("query")), true, ""},
      {"a signature of the largest size", Msg(256 * 1024, 13, std::string(256 * 1024 - 1, 'd')),
       true, ""},
      {"remove all identities after a sign", sign + Request(19), false, "request type 19"},
      {"add an identity", Request(17, "key"), false, "request type 17"},
      {"remove one identity", Request(18, Str("key-blob")), false, "request type 18"},
      {"lock the agent", Request(22, Str("pw")), false, "request type 22"},
      {"add a smartcard key", Request(20, Str("id") + Str("pin")), false, "request type 20"},
      {"message over the bound", Msg(256 * 1024 + 1, 13), false, "message of 262145 bytes"},
      {"empty message", Msg(0, 0), false, "message of 0 bytes"},
      {"other extension", Request(27, Str("add-key@example.com")), false, "add-key@example.com"},
      {"extension name too long", Request(27, Msg(1000, 'x') + std::string(999, 'x')), false,
       "too long"},
      {"extension without a name", Request(27), false, "without a name"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The outcome is the same however the stream is split.
    for (size_t piece : {c.stream.size(), size_t{1}, size_t{3}, size_t{7}}) {
      ssh::AgentRequestFilter f;
      bool ok = true;
      for (size_t at = 0; at < c.stream.size() && ok; at += piece) {
        ok = f.Feed(std::string_view(c.stream).substr(at, piece));
      }
      EXPECT_EQ(ok, c.relayed) << "pieces of " << piece;
      if (!c.relayed) {
        EXPECT_NE(f.Why().find(c.why), std::string::npos) << f.Why();
        EXPECT_FALSE(f.Feed(Request(11))) << "a refusal stays";
      }
    }
  }
}

// A real ssh-agent of this test holding one key; stopped (by its pid) when the scope ends.
class Agent {
 public:
  explicit Agent(const std::string& key_text) {
    char tmpl[] = "/tmp/velmora-fwd-XXXXXX";
    dir_ = mkdtemp(tmpl);
    sock_ = dir_ + "/agent.sock";
    const std::string key = dir_ + "/id";
    std::ofstream(key) << key_text;
    chmod(key.c_str(), 0600);
    std::string cmd = "ssh-agent -a '" + sock_ + "' -s </dev/null";
    if (FILE* p = popen(cmd.c_str(), "r")) {
      char line[512];
      while (std::fgets(line, sizeof line, p)) {
        if (std::sscanf(line, "SSH_AGENT_PID=%d;", &pid_) == 1) break;
      }
      pclose(p);
    }
    add_ok_ =
        std::system(
            ("SSH_AUTH_SOCK='" + sock_ + "' ssh-add -q '" + key + "' </dev/null").c_str()) == 0;
  }
  ~Agent() {
    if (pid_ > 0) kill(pid_, SIGTERM);
    (void)std::system(("rm -rf '" + dir_ + "'").c_str());
  }
  bool Ok() const { return pid_ > 0 && add_ok_; }
  const std::string& Socket() const { return sock_; }

 private:
  std::string dir_, sock_;
  int pid_ = 0;
  bool add_ok_ = false;
};

// SSH_AUTH_SOCK for the scope (empty: unset), restored afterwards.
class AuthSock {
 public:
  explicit AuthSock(const std::string& path) {
    if (const char* s = std::getenv("SSH_AUTH_SOCK")) old_ = s;
    if (path.empty()) {
      unsetenv("SSH_AUTH_SOCK");
    } else {
      setenv("SSH_AUTH_SOCK", path.c_str(), 1);
    }
  }
  ~AuthSock() {
    if (old_) {
      setenv("SSH_AUTH_SOCK", old_->c_str(), 1);
    } else {
      unsetenv("SSH_AUTH_SOCK");
    }
  }

 private:
  std::optional<std::string> old_;
};

// Types a line into the shell and collects its output up to `until`.
std::string RunInShell(terminal::Terminal& t, const std::string& line, const std::string& until) {
  std::string text;
  if (!t.Write(line + "\n")) return "ERR write";
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < limit) {
    // The echo of the typed line holds `until` too: wait for it at the start of a line.
    if (auto at = text.find("\n" + until);
        at != std::string::npos && text.find('\n', at + 1) != std::string::npos) {
      return text;
    }
    auto item = t.Read().ReceiveFor(std::chrono::milliseconds(200));
    if (!item) {
      if (t.Read().Closed()) break;
      continue;
    }
    if (item->type == terminal::kOutputData) text += item->data;
  }
  return text;
}

TEST(SshAgentForward, ShellSeesTheLocalAgentOnlyWhenTheHostForwardsIt) {
  REQUIRE_SSHD();
  Agent agent(sshd->Key("ed25519"));
  ASSERT_TRUE(agent.Ok()) << "ssh-agent could not be started here";
  struct Case {
    const char* name;
    bool forward;
    bool local_agent;
    bool via_jump;
    bool listed;  // ssh-add -l in the shell lists the key
  };
  const Case cases[] = {
      {"forwarding on", true, true, false, true},
      {"forwarding off (the default)", false, true, false, false},
      {"forwarding on without a local agent", true, false, false, false},
      {"forwarding on, through a jump host", true, true, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AuthSock env(c.local_agent ? agent.Socket() : "");
    World w;
    const std::string key = sshd->Key("ed25519");
    auto& j = w.AddHost("j", sshd->Port("jump1"), sshd->User(), "private_key", {"", key, ""});
    j.forward_agent = true;  // a jump host's own setting forwards nothing to the target
    auto& h = w.AddHost("h", sshd->Port("main"), sshd->User(), "private_key", {"", key, ""},
                        c.via_jump ? "j" : "");
    h.forward_agent = c.forward;
    auto conn = w.Dial("h");
    ASSERT_TRUE(conn) << conn.error().Message();
    EXPECT_EQ((*conn)->ForwardsAgent(), c.forward && c.local_agent);
    if (c.via_jump) {
      ASSERT_NE((*conn)->Jump(), nullptr);
      EXPECT_FALSE((*conn)->Jump()->ForwardsAgent());
    }
    auto t = terminal::NewSSHTerminal("h", "host h", *conn, 120, 40);
    ASSERT_TRUE(t) << t.error().Message();
    (*t)->SignalReady();
    std::string out = RunInShell(**t, "ssh-add -l; echo rc=$?", "rc=");
    if (c.listed) {
      EXPECT_NE(out.find("(ED25519)"), std::string::npos) << out;
      EXPECT_NE(out.find("\nrc=0"), std::string::npos) << out;
      // What a remote root user could do with the agent beyond using it is refused, and the
      // key stays in the local agent.
      out = RunInShell(**t, "ssh-add -D; echo del=$?; ssh-add -l; echo rc=$?", "rc=");
      EXPECT_EQ(out.find("\ndel=0"), std::string::npos) << out;
      EXPECT_NE(out.find("(ED25519)"), std::string::npos) << out;
      EXPECT_NE(out.find("\nrc=0"), std::string::npos) << out;
    } else {
      // 2: no agent to talk to (SSH_AUTH_SOCK is not set in the shell).
      EXPECT_NE(out.find("\nrc=2"), std::string::npos) << out;
    }
    // The forwarded agent ends with the shell, even where the server still offers it to the
    // connection's other channels (OpenSSH's sshd keeps it for the whole connection).
    (*t)->Close();
    std::string after = ssh_test::Exec(**conn, "ssh-add -l; echo rc=$?");
    EXPECT_EQ(after.find("(ED25519)"), std::string::npos) << after;
    EXPECT_EQ(after.find("rc=0"), std::string::npos) << after;
    (*conn)->Close();
  }
  // The key is still in the local agent after everything the servers were allowed to do.
  EXPECT_EQ(std::system(("SSH_AUTH_SOCK='" + agent.Socket() + "' ssh-add -l >/dev/null").c_str()),
            0);
}

TEST(SshAgentForward, AConnectionNotDialledToForwardSendsNoRequest) {
  REQUIRE_SSHD();
  World w;
  w.AddHost("h", sshd->Port("main"), sshd->User(), "private_key", {"", sshd->Key("ed25519"), ""});
  auto conn = w.Dial("h");
  ASSERT_TRUE(conn) << conn.error().Message();
  auto ch = (*conn)->OpenSession();
  ASSERT_TRUE(ch) << ch.error().Message();
  auto st = (*ch)->RequestAgentForwarding();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "此连接未开启 SSH Agent 转发");
}

}  // namespace
