// Auth type "agent" against real OpenSSH servers and a real ssh-agent: the agent's identities,
// then the host's identity file, then the default key files; stale, silent and garbage agents
// are passed over within a bound; missing, unreadable and non-key files are reported; a jump
// host may use the type too. Every case runs with a temporary $HOME and SSH_AUTH_SOCK.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <thread>

#include "connection/ssh_client.h"
#include "ssh_test_support.h"

namespace {

using ssh_test::World;

// A temporary $HOME (with ~/.ssh) and SSH_AUTH_SOCK, both restored when the scope ends.
class Env {
 public:
  explicit Env(const std::string& agent_sock) {
    char tmpl[] = "/tmp/velmora-agent-XXXXXX";
    home_ = mkdtemp(tmpl);
    mkdir((home_ + "/.ssh").c_str(), 0700);
    if (const char* h = std::getenv("HOME")) old_home_ = h;
    if (const char* s = std::getenv("SSH_AUTH_SOCK")) old_sock_ = s;
    setenv("HOME", home_.c_str(), 1);
    if (agent_sock.empty()) {
      unsetenv("SSH_AUTH_SOCK");
    } else {
      setenv("SSH_AUTH_SOCK", agent_sock.c_str(), 1);
    }
  }
  ~Env() {
    setenv("HOME", old_home_.c_str(), 1);
    if (old_sock_) {
      setenv("SSH_AUTH_SOCK", old_sock_->c_str(), 1);
    } else {
      unsetenv("SSH_AUTH_SOCK");
    }
    std::string cmd = "rm -rf '" + home_ + "'";
    (void)std::system(cmd.c_str());
  }
  const std::string& Home() const { return home_; }
  std::string Put(const std::string& rel, const std::string& text, mode_t mode = 0600) {
    std::string path = home_ + "/" + rel;
    std::ofstream(path) << text;
    chmod(path.c_str(), mode);
    return path;
  }

 private:
  std::string home_, old_home_;
  std::optional<std::string> old_sock_;
};

// A Unix socket that accepts and then either stays silent or answers `reply`.
class FakeAgent {
 public:
  explicit FakeAgent(std::string reply) : reply_(std::move(reply)) {
    path_ =
        "/tmp/velmora-fake-agent-" + std::to_string(getpid()) + "-" + std::to_string(counter_++);
    unlink(path_.c_str());
    fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path_.c_str());
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(listen(fd_, 4), 0);
    thread_ = std::thread([this] {
      int c = accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      char buf[64];
      (void)!read(c, buf, sizeof buf);
      if (!reply_.empty()) (void)!write(c, reply_.data(), reply_.size());
      // Stay connected until the test ends (a silent agent never answers).
      char x;
      (void)!read(c, &x, 1);
      close(c);
    });
  }
  ~FakeAgent() {
    shutdown(fd_, SHUT_RDWR);
    close(fd_);
    thread_.join();
    unlink(path_.c_str());
  }
  const std::string& Path() const { return path_; }

 private:
  static inline int counter_ = 0;
  std::string reply_, path_;
  int fd_ = -1;
  std::thread thread_;
};

bool Contains(const std::string& s, const std::string& part) {
  return s.find(part) != std::string::npos;
}

TEST(SshAgentAuth, AgentThenIdentityFileThenDefaultKeys) {
  REQUIRE_SSHD();
  const std::string agent = sshd->AgentSocket();
  ASSERT_FALSE(agent.empty()) << "ssh-agent fixture did not start";
  const int port = sshd->Port("main");
  const std::string key = sshd->Key("ed25519");
  struct Case {
    const char* name;
    bool with_agent;
    std::string stale_agent;    // an SSH_AUTH_SOCK path with nothing behind it
    const char* identity_file;  // relative to $HOME, "" for none
    const char* default_file;   // written into ~/.ssh, "" for none
    const char* key_text;       // what the written file holds: "key", "enc", "junk"
    bool ok;
    std::vector<std::string> error_parts;
  };
  const Case cases[] = {
      {"agent alone", true, "", "", "", "key", true, {}},
      {"identity file alone (with ~)", false, "", "~/keys/mine", "", "key", true, {}},
      {"default id_ed25519", false, "", "", "id_ed25519", "key", true, {}},
      {"default id_rsa name holding another key type", false, "", "", "id_rsa", "key", true, {}},
      {"stale agent socket, then the identity file",
       false,
       "/tmp/velmora-no-such-agent.sock",
       "~/keys/mine",
       "",
       "key",
       true,
       {}},
      {"nothing at all",
       false,
       "",
       "",
       "",
       "key",
       false,
       {"认证失败 (agent): ", "未设置 SSH_AUTH_SOCK"}},
      {"missing identity file",
       false,
       "",
       "~/keys/none",
       "",
       "key",
       false,
       {"/keys/none: No such file or directory"}},
      {"not a key", false, "", "~/keys/mine", "", "junk", false, {"/keys/mine: 私钥格式无效"}},
      {"encrypted key file",
       false,
       "",
       "~/keys/mine",
       "",
       "enc",
       false,
       {"/keys/mine: 私钥格式无效，或私钥已加密而未提供口令"}},
      {"stale agent reported",
       false,
       "/tmp/velmora-no-such-agent.sock",
       "",
       "",
       "key",
       false,
       {"无法连接 SSH Agent: "}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Env env(c.with_agent ? agent : c.stale_agent);
    mkdir((env.Home() + "/keys").c_str(), 0700);
    const std::string text = std::string(c.key_text) == "key"   ? key
                             : std::string(c.key_text) == "enc" ? sshd->Key("ed25519_pass")
                                                                : "not a key at all\n";
    std::string identity = c.identity_file;
    if (identity == "~/keys/mine") env.Put("keys/mine", text);
    if (*c.default_file) env.Put(std::string(".ssh/") + c.default_file, text);
    World w;
    auto& h = w.AddHost("h", port, sshd->User(), "agent", {});
    h.identity_file = identity;
    auto conn = w.Dial("h");
    ASSERT_EQ(static_cast<bool>(conn), c.ok) << (conn ? "" : conn.error().Message());
    if (conn) {
      EXPECT_EQ(ssh_test::Exec(**conn, "echo agent-ok"), "agent-ok\n");
      continue;
    }
    for (const auto& part : c.error_parts) {
      EXPECT_TRUE(Contains(conn.error().Message(), part)) << conn.error().Message();
    }
    EXPECT_FALSE(Contains(conn.error().Message(), sshd->Passphrase()));
  }
}

TEST(SshAgentAuth, BrokenAgentsArePassedOverWithinABound) {
  REQUIRE_SSHD();
  const int port = sshd->Port("main");
  struct Case {
    const char* name;
    std::string reply;  // empty: never answers
    std::string note;
  };
  const Case cases[] = {
      {"silent agent", "", "SSH Agent 无应答"},
      {"garbage answer", std::string("\xff\xff\xff\xff garbage", 13), "SSH Agent 应答无效"},
      {"failure answer", std::string("\0\0\0\x01\x05", 5), "SSH Agent 应答无效"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeAgent fake(c.reply);
    Env env(fake.Path());
    World w;
    w.AddHost("h", port, sshd->User(), "agent", {});
    auto conn = w.Dial("h");
    ASSERT_FALSE(conn);
    EXPECT_TRUE(Contains(conn.error().Message(), c.note)) << conn.error().Message();
    // With a usable default key the same broken agent does not stop the login.
    env.Put(".ssh/id_ed25519", sshd->Key("ed25519"));
    FakeAgent again(c.reply);
    setenv("SSH_AUTH_SOCK", again.Path().c_str(), 1);
    auto ok = w.Dial("h");
    ASSERT_TRUE(ok) << ok.error().Message();
  }
}

TEST(SshAgentAuth, JumpHostAndTargetBothThroughTheAgent) {
  REQUIRE_SSHD();
  const std::string agent = sshd->AgentSocket();
  ASSERT_FALSE(agent.empty());
  Env env(agent);
  World w;
  w.AddHost("j", sshd->Port("jump1"), sshd->User(), "agent", {});
  w.AddHost("t", sshd->Port("main"), sshd->User(), "agent", {}, "j");
  auto conn = w.Dial("t");
  ASSERT_TRUE(conn) << conn.error().Message();
  EXPECT_EQ(ssh_test::Exec(**conn, "echo via-jump"), "via-jump\n");
  ASSERT_NE((*conn)->Jump(), nullptr);
  // Both host keys were checked and trusted on first use.
  EXPECT_EQ(w.fps.Snapshot().size(), 2u);
}

}  // namespace
