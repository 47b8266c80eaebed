// The session manager's store adapters on a real database and a real vault.
#include "app/providers.h"

#include <gtest/gtest.h>

#include "store/credential_repo.h"
#include "store/host_repo.h"
#include "unit/store/store_fixture.h"

using testutil::Column;

namespace {

class Providers : public testutil::StoreTest {
 protected:
  std::string AddHost() {
    store::Host h;
    h.name = "web";
    h.type = store::kHostTypeSSH;
    h.address = "10.0.0.1";
    EXPECT_TRUE(store::AddHost(h).has_value());
    return h.id;
  }
  void Unlock() { vault_.Unlock(vault::SecretBytes(std::string(32, 'k'))); }

  vault::Vault vault_;
  app::dbCredentialProvider creds_{vault_};
  app::dbFingerprintStore fps_;
  app::dbHostProvider hosts_;
};

TEST_F(Providers, CredentialsDecryptThroughTheVault) {
  std::string empty = AddHost(), full = AddHost(), none = AddHost();
  ASSERT_TRUE(store::SaveCredential(empty, "", "", "").has_value());
  Unlock();
  ASSERT_TRUE(store::SaveCredential(full, *vault_.Encrypt("pw"), *vault_.Encrypt("KEY"),
                                    *vault_.Encrypt("pp"))
                  .has_value());

  auto got = creds_.GetDecrypted(full);
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(std::string(got->password.View()) + "|" + std::string(got->private_key.View()) + "|" +
                std::string(got->passphrase.View()),
            "pw|KEY|pp");
  auto blank = creds_.GetDecrypted(empty);
  ASSERT_TRUE(blank.has_value());
  EXPECT_TRUE(blank->password.empty() && blank->private_key.empty() && blank->passphrase.empty());

  auto missing = creds_.GetDecrypted(none);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Message(), "获取凭据失败: sql: no rows in result set");

  // A broken envelope fails with the vault's text and nothing else comes back.
  ASSERT_TRUE(
      (*store::Handle())
          ->Run("UPDATE credentials SET private_key_enc = 'not-an-envelope' WHERE host_id = ?",
                {full}));
  EXPECT_FALSE(creds_.GetDecrypted(full).has_value());

  // Locked: every host fails, also one whose stored fields are all empty.
  vault_.Lock();
  for (const auto& id : {empty, full}) {
    auto locked = creds_.GetDecrypted(id);
    ASSERT_FALSE(locked.has_value());
    EXPECT_EQ(locked.error().Message(), "保险箱未解锁，请先输入主密码");
    EXPECT_TRUE(core::Is(locked.error(), vault::ErrVaultLocked()));
  }
}

// A key passphrase kept with "remember": encrypted in the credentials row (created for a host
// that had none), the host's password and key left as they were; nothing kept or read while
// the vault is locked.
TEST_F(Providers, KeptPassphraseLivesInTheVault) {
  std::string with_row = AddHost(), without = AddHost();
  Unlock();
  ASSERT_TRUE(store::SaveCredential(with_row, *vault_.Encrypt("pw"), "", "").has_value());
  for (const auto& id : {with_row, without}) {
    SCOPED_TRACE(id == with_row ? "with a credentials row" : "without one");
    auto none = creds_.KeptPassphrase(id);
    ASSERT_TRUE(none.has_value()) << none.error().Message();
    EXPECT_TRUE(none->empty());
    ASSERT_TRUE(creds_.KeepPassphrase(id, core::SecretString("first")).has_value());
    ASSERT_TRUE(creds_.KeepPassphrase(id, core::SecretString("second")).has_value());
    auto kept = creds_.KeptPassphrase(id);
    ASSERT_TRUE(kept.has_value());
    EXPECT_EQ(kept->View(), "second");
  }
  EXPECT_EQ(creds_.GetDecrypted(with_row)->password.View(), "pw");
  // Stored encrypted, never as typed.
  EXPECT_EQ(Column("SELECT passphrase_enc FROM credentials WHERE passphrase_enc LIKE '%second%'"),
            std::vector<std::string>{});

  vault_.Lock();
  auto locked = creds_.KeptPassphrase(with_row);
  ASSERT_FALSE(locked.has_value());
  EXPECT_TRUE(core::Is(locked.error(), vault::ErrVaultLocked()));
  EXPECT_FALSE(creds_.KeepPassphrase(with_row, core::SecretString("third")).has_value());
  Unlock();
  EXPECT_EQ(creds_.KeptPassphrase(with_row)->View(), "second");
}

TEST_F(Providers, FingerprintsAndHosts) {
  std::string id = AddHost();
  auto none = fps_.Get(id);
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(*none, "");
  ASSERT_TRUE(fps_.Save(id, "SHA256:one=").has_value());
  ASSERT_TRUE(
      (*store::Handle())->Run("UPDATE known_hosts SET first_seen_at = '2020-01-01 00:00:00'"));
  ASSERT_TRUE(fps_.Save(id, "SHA256:two=").has_value());
  EXPECT_EQ(*fps_.Get(id), "SHA256:two=");
  EXPECT_EQ(Column("SELECT first_seen_at FROM known_hosts"),
            std::vector<std::string>{"2020-01-01 00:00:00"});

  auto host = hosts_.GetHost(id);
  ASSERT_TRUE(host.has_value());
  EXPECT_EQ(host->name, "web");
  auto gone = hosts_.GetHost("nope");
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(gone.error().Message().rfind("获取主机失败: ", 0), 0u);

  // Without a database: a failed read is an error, never "nothing stored" (trust on first
  // use would then accept any key); saving reports the failure too.
  store::Close();
  auto unreadable = fps_.Get(id);
  ASSERT_FALSE(unreadable.has_value());
  EXPECT_NE(unreadable.error().Message().find("数据库"), std::string::npos);
  EXPECT_FALSE(fps_.Save(id, "SHA256:three=").has_value());
}

// The host policy gate over the real host table: a missing host has no policy, a database that
// cannot be read refuses instead of lifting the host's policy.
TEST_F(Providers, HostPolicyGateReadsTheHostTable) {
  store::Host h;
  h.name = "db";
  h.type = store::kHostTypeSSH;
  h.address = "10.0.0.2";
  h.ai_policy = store::kAIPolicyDisabled;
  ASSERT_TRUE(store::AddHost(h).has_value());
  app::dbHostPolicyReader reader;
  const ai::ModelTarget local{"ollama", "http://127.0.0.1:11434"};
  auto refused = ai::CheckHostPolicy(reader, h.id, local);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Message(), "该主机已在设置中禁用 AI 功能");
  EXPECT_TRUE(ai::CheckHostPolicy(reader, "no-such-host", local).has_value());

  store::Close();
  auto unreadable = ai::CheckHostPolicy(reader, h.id, local);
  ASSERT_FALSE(unreadable.has_value());
  EXPECT_EQ(unreadable.error().Message().rfind("读取主机 AI 策略失败: 数据库不可用", 0), 0u)
      << unreadable.error().Message();
}

}  // namespace
