// Saved hosts over SSH end to end against the sshd fixture: hosts saved through HostBind,
// sessions opened, typed into, reconnected and closed through the bound services, with the
// real database, vault and store adapters.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "app/providers.h"
#include "bindings/connection_bind.h"
#include "bindings/host_bind.h"
#include "bindings/terminal_bind.h"
#include "store/host_repo.h"
#include "unit/app/ssh_app_support.h"
#include "unit/store/store_fixture.h"

using namespace std::chrono_literals;
using nlohmann::json;
using testutil::Column;
using namespace app_test;

namespace {

// Exact text the fingerprint check returns when the fingerprint stored in known_hosts differs from
// the server's; TestConnection returns it bare, while ConnectSSH and the history row carry it
// behind the "SSH 连接失败: " prefix.
constexpr const char* kMismatch = "主机指纹与已记录的不一致，可能存在中间人攻击风险";

// The session manager with the store adapters and the bound services, wired as the
// application wires them.
class SavedHostsOverSsh : public testutil::StoreTest {
 protected:
  void SetUp() override {
    // The store is set up first, then the vault is unlocked with a fixed 32-byte key so that
    // secrets saved through HostBind.AddHost are encrypted and dbCredentialProvider can decrypt
    // them at connect time; the three binds then register every "Bind.Method" name that Call and
    // MustCall reach.
    StoreTest::SetUp();
    vault_.Unlock(vault::SecretBytes(std::string(32, 'k')));
    conn_.Register(reg_);
    term_.Register(reg_);
    hosts_.Register(reg_);
  }
  static bindings::ConnectionBind::Hooks StoreHooks() {
    // Each hook writes through the store and drops the result, so a failed write never changes the
    // outcome of a connect; the tests read these writes back through History and
    // hosts.last_connected_at.
    bindings::ConnectionBind::Hooks h;
    h.record_history = [](const std::string& id, const std::string& status,
                          const std::string& err) {
      (void)store::AddConnHistory(id, status, err, 0);
    };
    h.touch_last_connected = [](const std::string& id) { (void)store::TouchHostLastConnected(id); };
    return h;
  }
  core::Result<json> Call(const std::string& name, json args) { return reg_.Call(name, args); }
  // Records a test failure on error and returns the string result, or "" when the call failed or
  // returned no string, so callers check empty() before going on.
  std::string MustCall(const std::string& name, json args) {
    auto r = Call(name, std::move(args));
    EXPECT_TRUE(r.has_value()) << name << ": " << (r ? "" : r.error().Message());
    return r && r->is_string() ? r->get<std::string>() : "";
  }
  std::shared_ptr<ssh::SshConnection> Conn(const std::string& sid) {
    // Null once the session has no SSH client, as after Disconnect or a reconnect; holding the
    // returned shared_ptr lets a test check IsClosed after the manager has dropped the connection.
    auto c = m_.GetSSHClient(sid);
    return c ? (*c)->Connection() : nullptr;
  }
  // Opens the host's session, makes its shell compute 6*7 and waits for the answer.
  std::string OpenAndAsk(const std::string& host_id) {
    // On a failed connect this returns "" at once; otherwise the id must start with
    // "ssh-<hostId>-", input is sent only after SignalSessionReady, and the shell's "42" followed
    // by the terminal's \r\n proves a full round trip.
    std::string sid = MustCall("ConnectionBind.ConnectSSH", json::array({host_id}));
    if (sid.empty()) return sid;
    EXPECT_EQ(sid.rfind("ssh-" + host_id + "-", 0), 0u) << sid;
    MustCall("ConnectionBind.SignalSessionReady", json::array({sid}));
    MustCall("TerminalBind.SendInput", json::array({sid, "echo $((6*7))\n"}));
    EXPECT_TRUE(events_.WaitText(sid, "42\r\n")) << "no answer from the remote shell";
    return sid;
  }
  std::vector<std::string> History(const std::string& host_id) {
    // One entry per attempt in insertion order, as "status|error_msg"; a success with an empty
    // error reads "success|".
    return Column("SELECT status || '|' || error_msg FROM conn_history WHERE host_id = ? "
                  "ORDER BY rowid",
                  {host_id});
  }

  core::Logger quiet_{nullptr, nullptr};
  vault::Vault vault_;
  bridge::Emitter em_;
  Events events_{em_};
  // Members are built in declaration order, so vault_, em_, events_ and quiet_ exist before m_,
  // and m_ exists before the binds that take it by reference.
  connection::Manager m_{&em_, std::make_shared<app::dbCredentialProvider>(vault_),
                         std::make_shared<app::dbFingerprintStore>(),
                         std::make_shared<app::dbHostProvider>(), &quiet_};
  bindings::ConnectionBind conn_{m_, StoreHooks()};
  bindings::TerminalBind term_{m_};
  bindings::HostBind hosts_{vault_};
  bridge::Registry reg_;
};

TEST_F(SavedHostsOverSsh, PasswordAndKeyHostsConnectAndDisconnect) {
  REQUIRE_SSHD();
  struct Case {
    const char* label;
    json secrets;
  };
  std::vector<Case> cases = {
      {"key with passphrase",
       {{"authType", "private_key"},
        {"privateKey", sshd->Key("ed25519_pass")},
        {"passphrase", sshd->Passphrase()}}},
  };
  // The passphrase-protected key always runs; the password case is added in front only when the
  // fixture has a password.
  if (!sshd->Password().empty()) {
    cases.insert(cases.begin(), {"password", {{"password", sshd->Password()}}});
  }
  const int port = sshd->Port("main");
  for (auto& c : cases) {
    SCOPED_TRACE(c.label);
    std::string host = MustCall("HostBind.AddHost",
                                json::array({SshForm(c.label, port, sshd->User(), c.secrets)}));
    std::string sid = OpenAndAsk(host);
    ASSERT_FALSE(sid.empty());

    // After one successful connect there is exactly one success row, last_connected_at is set (the
    // column reads "NULL" while unset), and the server's fingerprint has been stored on first use.
    EXPECT_EQ(History(host), std::vector<std::string>{"success|"});
    EXPECT_NE(Column("SELECT last_connected_at FROM hosts WHERE id = ?", {host})[0], "NULL");
    EXPECT_EQ(Column("SELECT fingerprint FROM known_hosts WHERE host_id = ?", {host}),
              std::vector<std::string>{sshd->HostFingerprint("main")});
    auto session = m_.GetSession(sid);
    ASSERT_TRUE(session);
    EXPECT_EQ(session->host.id, host);
    EXPECT_EQ(session->status, "connected");

    auto conn = Conn(sid);
    ASSERT_TRUE(conn);
    EXPECT_FALSE(conn->IsClosed());
    // Disconnect closes the connection before it returns, emits session:closed and drops the
    // session, so GetSSHClient then fails with its no-active-connection message.
    MustCall("ConnectionBind.Disconnect", json::array({sid}));
    EXPECT_TRUE(conn->IsClosed());
    EXPECT_TRUE(events_.Saw("session:closed"));
    EXPECT_EQ(m_.GetSSHClient(sid).error().Message(), "会话 " + sid + " 没有活跃的 SSH 连接");
    EXPECT_FALSE(m_.GetSession(sid));
  }
}

TEST_F(SavedHostsOverSsh, QuittingEndsAConnectionStuckOnASilentServer) {
  // A server that accepts TCP and then never says a word: the dial has no limit of its own,
  // so only the application's end may stop it.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // addr's port is zero, so the kernel picks a free one, which getsockname reads back; the kernel
  // completes the TCP handshake from the backlog although accept is never called, so the dial then
  // waits for a server banner that never comes.
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(fd, 4), 0);
  ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  std::string host = MustCall(
      "HostBind.AddHost",
      json::array({SshForm("silent", ntohs(addr.sin_port), "nobody", {{"password", "pw"}})}));
  core::Result<json> result = json(nullptr);
  std::thread dial([&] { result = Call("ConnectionBind.ConnectSSH", json::array({host})); });
  // Gives the dial time to reach that wait; CancelPending must then end it, or the join below
  // never returns.
  std::this_thread::sleep_for(300ms);
  m_.CancelPending();
  dial.join();
  close(fd);
  ASSERT_FALSE(result.has_value());
  // The cancelled dial fails like any other connect, under the "SSH 连接失败: " prefix.
  EXPECT_EQ(result.error().Message().rfind("SSH 连接失败: ", 0), 0u) << result.error().Message();
}

TEST_F(SavedHostsOverSsh, ReconnectReplacesTheSessionAndItsConnection) {
  REQUIRE_SSHD();
  std::string host = MustCall(
      "HostBind.AddHost",
      json::array({SshForm("k", sshd->Port("main"), sshd->User(),
                           {{"authType", "private_key"}, {"privateKey", sshd->Key("ed25519")}})}));
  std::string old_sid = OpenAndAsk(host);
  auto old_conn = Conn(old_sid);
  ASSERT_TRUE(old_conn);

  // The reconnect has closed the old connection and removed the old session by the time it returns
  // the new id, and it adds no history row.
  std::string sid = MustCall("ConnectionBind.ReconnectSSH", json::array({old_sid, host}));
  ASSERT_FALSE(sid.empty());
  EXPECT_NE(sid, old_sid);
  EXPECT_TRUE(old_conn->IsClosed());
  EXPECT_FALSE(m_.GetSession(old_sid));
  MustCall("ConnectionBind.SignalSessionReady", json::array({sid}));
  MustCall("TerminalBind.SendInput", json::array({sid, "echo $((6*7))\n"}));
  EXPECT_TRUE(events_.WaitText(sid, "42\r\n"));
  EXPECT_EQ(History(host).size(), 1u) << "a reconnect records no history";

  // An unknown host id fails with the host-not-found prefix wrapping the lookup error of
  // dbHostProvider.
  auto unknown = Call("ConnectionBind.ReconnectSSH", json::array({sid, "nope"}));
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().Message().rfind("主机不存在: 获取主机失败: ", 0), 0u);

  // Shutting down closes every connection.
  auto conn = Conn(sid);
  // CloseAll closes every connection, as the application's shutdown does.
  m_.CloseAll();
  EXPECT_TRUE(conn->IsClosed());
}

TEST_F(SavedHostsOverSsh, ChangedHostKeyIsRefusedUntilTrusted) {
  REQUIRE_SSHD();
  std::string host = MustCall(
      "HostBind.AddHost",
      json::array({SshForm("k", sshd->Port("main"), sshd->User(),
                           {{"authType", "private_key"}, {"privateKey", sshd->Key("ed25519")}})}));
  // Stored directly so the first connect finds a fingerprint that differs from the server's
  // instead of storing the server's on first use.
  const std::string bogus = "SHA256:" + std::string(43, 'A') + "=";
  ASSERT_TRUE((*store::Handle())->Run("INSERT INTO known_hosts (host_id, fingerprint) VALUES (?, ?)",
                                      {host, bogus}));

  auto refused = Call("ConnectionBind.ConnectSSH", json::array({host}));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Message(), std::string("SSH 连接失败: ") + kMismatch);
  EXPECT_EQ(History(host), std::vector<std::string>{std::string("failed|SSH 连接失败: ") + kMismatch});
  // A refused connect records a failed row with its error, leaves last_connected_at unset and
  // keeps the stored fingerprint.
  EXPECT_EQ(Column("SELECT last_connected_at FROM hosts WHERE id = ?", {host})[0], "NULL");
  EXPECT_EQ(Column("SELECT fingerprint FROM known_hosts WHERE host_id = ?", {host})[0], bogus);

  // The test connection of the saved host (secret left empty) sees the same mismatch.
  json form = SshForm("k", sshd->Port("main"), sshd->User(), {{"id", host}, {"authType", "private_key"}});
  EXPECT_EQ(Call("ConnectionBind.TestConnection", json::array({form})).error().Message(), kMismatch);

  // Replaces the stored fingerprint with the server's current one; afterwards both the test
  // connection and a real connect succeed, and the newest history row is a success.
  MustCall("ConnectionBind.TrustNewFingerprint", json::array({host}));
  EXPECT_EQ(Column("SELECT fingerprint FROM known_hosts WHERE host_id = ?", {host})[0],
            sshd->HostFingerprint("main"));
  EXPECT_TRUE(Call("ConnectionBind.TestConnection", json::array({form})).has_value());
  std::string sid = OpenAndAsk(host);
  EXPECT_FALSE(sid.empty());
  EXPECT_EQ(History(host).back(), "success|");

  EXPECT_EQ(Call("ConnectionBind.TrustNewFingerprint", json::array({"nope"})).error().Message()
                .rfind("主机不存在: ", 0),
            0u);
  // An address of only spaces is refused as empty, as is a one-space username below, each with its
  // own message.
  EXPECT_EQ(Call("ConnectionBind.TestConnection",
                 json::array({SshForm("x", 22, "root", {{"address", "  "}})}))
                .error()
                .Message(),
            "请输入主机地址");
  EXPECT_EQ(Call("ConnectionBind.TestConnection",
                 json::array({SshForm("x", 22, " ", json::object())}))
                .error()
                .Message(),
            "请输入用户名");
}

TEST_F(SavedHostsOverSsh, JumpConnectionEndsWithTheSession) {
  REQUIRE_SSHD();
  json key = {{"authType", "private_key"}, {"privateKey", sshd->Key("ed25519")}};
  std::string jump =
      MustCall("HostBind.AddHost", json::array({SshForm("jump", sshd->Port("jump1"), sshd->User(), key)}));
  json target = SshForm("target", sshd->Port("main"), sshd->User(), key);
  // The target's jumpHost names the saved jump host by id, so the session reaches the main port
  // through the jump1 server.
  target["jumpHost"] = jump;
  std::string host = MustCall("HostBind.AddHost", json::array({target}));
  std::string sid = OpenAndAsk(host);
  ASSERT_FALSE(sid.empty());
  auto conn = Conn(sid);
  ASSERT_TRUE(conn && conn->Jump());
  auto jump_conn = conn->Jump();
  MustCall("ConnectionBind.Disconnect", json::array({sid}));
  // Ending the session must also end the jump connection it was tunnelled through, within 10
  // seconds.
  EXPECT_TRUE(jump_conn->Done().WaitFor(10s));
}

TEST_F(SavedHostsOverSsh, LockedVaultOrBadSecretsFailWithHistory) {
  REQUIRE_SSHD();
  std::string host = MustCall(
      "HostBind.AddHost",
      json::array({SshForm("k", sshd->Port("main"), sshd->User(),
                           {{"authType", "private_key"}, {"privateKey", "not a key"}})}));
  // A saved key that cannot be parsed fails the connect with the key-parsing message under the
  // connect-failure prefix.
  auto bad = Call("ConnectionBind.ConnectSSH", json::array({host}));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Message().rfind("SSH 连接失败: 解析私钥失败: ", 0), 0u)
      << bad.error().Message();

  // Locked, the credential fetch fails before any key is parsed; both failures are recorded in
  // order, and neither leaves a session behind.
  vault_.Lock();
  auto locked = Call("ConnectionBind.ConnectSSH", json::array({host}));
  ASSERT_FALSE(locked.has_value());
  EXPECT_EQ(locked.error().Message(), "SSH 连接失败: 获取凭据失败: 保险箱未解锁，请先输入主密码");
  auto history = History(host);
  ASSERT_EQ(history.size(), 2u);
  EXPECT_EQ(history[1], "failed|SSH 连接失败: 获取凭据失败: 保险箱未解锁，请先输入主密码");
  EXPECT_TRUE(m_.GetSessions().empty());
}

}  // namespace
