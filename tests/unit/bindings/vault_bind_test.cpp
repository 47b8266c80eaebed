// The master password's lifecycle on a real database: set-up, unlock, the earlier verifier
// form, and changes that succeed or fail halfway.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "bindings/vault_bind.h"
#include "core/uuid.h"
#include "store/settings_repo.h"
#include "unit/store/store_fixture.h"
#include "vault/key.h"

using testutil::Column;

namespace {

// Fixture on a real database with a locked vault and a VaultBind over it; the helpers read what is
// stored, so tests can check keys and ciphertexts without going through the bind.
class VaultBindTest : public testutil::StoreTest {
 protected:
  // The key the stored master_hash/master_salt give for a password.
  std::optional<vault::SecretBytes> StoredKey(const std::string& password) {
    // Dereferences both settings, so it must only be called after a set-up; an empty result means
    // the password does not match.
    return vault::VerifyAndDeriveKey(password, *store::GetSetting("master_hash"),
                                     *store::GetSetting("master_salt"));
  }
  // Runs SQL straight on the open handle, bypassing the vault; a failure ends the test with the
  // store's message.
  void Insert(const std::string& sql, const store::Args& args) {
    auto r = (*store::Handle())->Run(sql, args);
    ASSERT_TRUE(r.has_value()) << r.error().Message();
  }
  // Every secret column with its row, as stored.
  std::vector<std::string> Secrets() {
    // Snapshot for before-and-after comparison; updated_at is included so that a rewritten
    // timestamp would also show as a change.
    auto a = Column("SELECT host_id || '|' || password_enc || '|' || private_key_enc || '|' || "
                    "passphrase_enc || '|' || updated_at FROM credentials ORDER BY host_id");
    auto b = Column("SELECT id || '|' || api_key_enc FROM ai_configs ORDER BY id");
    a.insert(a.end(), b.begin(), b.end());
    return a;
  }

  vault::Vault vault_;
  bindings::VaultBind bind_{vault_};
};

}  // namespace

TEST_F(VaultBindTest, FirstRunSetupAndUnlock) {
  EXPECT_TRUE(bind_.IsFirstRun());
  // Unlock and a change are both refused until a master password exists.
  EXPECT_EQ(bind_.Unlock("whatever1").error().Message(), "尚未设置主密码");
  EXPECT_EQ(bind_.ChangeMasterPassword("whatever1", "whatever2").error().Message(),
            "尚未设置主密码");

  // Lengths count UTF-8 bytes: 7 ASCII refused, three 3-byte characters accepted.
  for (std::string refused : {std::string(""), std::string("1234567")}) {
    // A refused set-up leaves the state as it was: still first run, still locked.
    auto s = bind_.SetupMasterPassword(refused);
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error().Message(), "主密码至少 8 位");
  }
  EXPECT_TRUE(bind_.IsFirstRun());
  EXPECT_TRUE(bind_.IsLocked());

  const std::string password = "主密码";  // 9 bytes
  ASSERT_TRUE(bind_.SetupMasterPassword(password).has_value());
  EXPECT_FALSE(bind_.IsFirstRun());
  EXPECT_FALSE(bind_.IsLocked());
  auto key = StoredKey(password);
  ASSERT_TRUE(key.has_value());
  // The stored hash is the verifier derived from the key, not the key itself.
  EXPECT_EQ(*store::GetSetting("master_hash"), vault::Verifier(*key));
  // The vault encrypts with the key the password derives, so decrypting directly with that key
  // gives back the text.
  EXPECT_EQ(*vault::DecryptAesGcm(*key, *vault_.Encrypt("x")), "x");

  // A second set-up would orphan every stored secret.
  EXPECT_FALSE(bind_.SetupMasterPassword("another password").has_value());
  // The refused second set-up left the old password able to derive the key.
  EXPECT_TRUE(StoredKey(password).has_value());

  bind_.Lock();
  EXPECT_TRUE(bind_.IsLocked());
  // A wrong password is a successful call that answers false, not an error, and the vault stays
  // locked.
  auto wrong = bind_.Unlock("主密码?");
  ASSERT_TRUE(wrong.has_value());
  EXPECT_FALSE(*wrong);
  EXPECT_TRUE(bind_.IsLocked());
  EXPECT_TRUE(bind_.Unlock(password).value());
  EXPECT_FALSE(bind_.IsLocked());
}

TEST_F(VaultBindTest, EarlierFormIsUpgradedAtUnlock) {
  // The earlier form: a 16-byte random salt, with the derived key itself stored base64-encoded as
  // master_hash.
  const std::string salt = core::RandomBytes(16);
  auto key = vault::DeriveKey("old form password", salt);
  ASSERT_TRUE(key.has_value());
  ASSERT_TRUE(store::SetSetting("master_hash", vault::Base64Encode(key->View())));
  ASSERT_TRUE(store::SetSetting("master_salt", vault::Base64Encode(salt)));
  std::string env = *vault::EncryptAesGcm(*key, "server password");
  Insert("INSERT INTO credentials (id, host_id, password_enc) VALUES ('h', 'h', ?)", {env});

  // Unlocking accepts the earlier form and rewrites master_hash as the verifier while keeping the
  // salt, so the same key still opens secrets sealed before.
  EXPECT_TRUE(bind_.Unlock("old form password").value());
  EXPECT_EQ(*store::GetSetting("master_hash"), vault::Verifier(*key));
  EXPECT_EQ(*store::GetSetting("master_salt"), vault::Base64Encode(salt));
  EXPECT_EQ(*vault_.Decrypt(Column("SELECT password_enc FROM credentials")[0]), "server password");
  bind_.Lock();
  // A second unlock now goes through the new verifier form.
  EXPECT_TRUE(bind_.Unlock("old form password").value());
}

TEST_F(VaultBindTest, ChangeReencryptsEverySecret) {
  ASSERT_TRUE(bind_.SetupMasterPassword("old password").has_value());
  auto old_key = StoredKey("old password");
  // Seals text with the old key, as secrets stored before the change would be.
  auto enc = [&](const std::string& s) { return *vault::EncryptAesGcm(*old_key, s); };
  // h1 fills all three secret columns and a fixed updated_at, so the test can check the change
  // leaves the timestamp alone.
  Insert("INSERT INTO credentials (id, host_id, password_enc, private_key_enc, passphrase_enc, "
         "updated_at) VALUES ('h1', 'h1', ?, ?, ?, '2024-01-01 00:00:00')",
         {enc("pw1"), enc("key1"), enc("pass1")});
  Insert("INSERT INTO credentials (id, host_id, password_enc) VALUES ('h2', 'h2', ?)", {enc("pw2")});
  Insert("INSERT INTO ai_configs (id, base_url, model, api_key_enc) VALUES ('a1', 'u', 'm', ?)",
         {enc("sk-1")});
  // a2 has an empty api key, which must stay empty and not turn into a ciphertext.
  Insert("INSERT INTO ai_configs (id, base_url, model, api_key_enc) VALUES ('a2', 'u', 'm', '')", {});

  // Checks run in order: the new password's length first.
  EXPECT_EQ(bind_.ChangeMasterPassword("wrong old", "1234567").error().Message(),
            "新主密码至少 8 位");
  // A long enough new password reaches the second check, the old password.
  EXPECT_EQ(bind_.ChangeMasterPassword("wrong old", "new password").error().Message(),
            "旧主密码错误");

  bind_.Lock();  // a change does not need an unlocked vault
  ASSERT_TRUE(bind_.ChangeMasterPassword("old password", "new password").has_value());
  // A successful change leaves the vault unlocked with the new key.
  EXPECT_FALSE(bind_.IsLocked());
  auto new_key = StoredKey("new password");
  ASSERT_TRUE(new_key.has_value());
  // The salt or hash changed, so the old password no longer derives a matching key.
  EXPECT_FALSE(StoredKey("old password").has_value());

  struct Field {
    std::string sql, plain;
  } fields[] = {
      {"SELECT password_enc FROM credentials WHERE id = 'h1'", "pw1"},
      {"SELECT private_key_enc FROM credentials WHERE id = 'h1'", "key1"},
      {"SELECT passphrase_enc FROM credentials WHERE id = 'h1'", "pass1"},
      {"SELECT password_enc FROM credentials WHERE id = 'h2'", "pw2"},
      {"SELECT api_key_enc FROM ai_configs WHERE id = 'a1'", "sk-1"},
  };
  // Each secret opens with the new key, no longer with the old one, and the vault itself decrypts
  // it.
  for (const auto& f : fields) {
    std::string env = Column(f.sql)[0];
    auto plain = vault::DecryptAesGcm(*new_key, env);
    EXPECT_EQ(plain ? std::string(plain->View()) : "<fails>", f.plain) << f.sql;
    EXPECT_FALSE(vault::DecryptAesGcm(*old_key, env).has_value()) << f.sql;
    EXPECT_EQ(*vault_.Decrypt(env), f.plain);
  }
  // Columns that were empty for h2 stay empty after the change.
  EXPECT_EQ(Column("SELECT private_key_enc || passphrase_enc FROM credentials WHERE id = 'h2'")[0], "");
  EXPECT_EQ(Column("SELECT api_key_enc FROM ai_configs WHERE id = 'a2'")[0], "");
  // Re-encryption keeps updated_at as it was.
  EXPECT_EQ(Column("SELECT updated_at FROM credentials WHERE id = 'h1'")[0], "2024-01-01 00:00:00");

  bind_.Lock();
  EXPECT_FALSE(bind_.Unlock("old password").value());
  EXPECT_TRUE(bind_.Unlock("new password").value());
}

TEST_F(VaultBindTest, ChangeFailingHalfwayChangesNothing) {
  ASSERT_TRUE(bind_.SetupMasterPassword("old password").has_value());
  auto old_key = StoredKey("old password");
  Insert("INSERT INTO credentials (id, host_id, password_enc) VALUES ('h1', 'h1', ?)",
         {*vault::EncryptAesGcm(*old_key, "pw1")});
  // The second row's key was sealed with some other key.
  vault::SecretBytes stranger(core::RandomBytes(32));
  // h2's ciphertext cannot be opened with the old key, so re-encryption must fail on it.
  Insert("INSERT INTO credentials (id, host_id, private_key_enc) VALUES ('h2', 'h2', ?)",
         {*vault::EncryptAesGcm(stranger, "key2")});
  auto secrets_before = Secrets();
  auto hash_before = *store::GetSetting("master_hash");
  auto salt_before = *store::GetSetting("master_salt");

  // The change fails on h2; whatever was already rewritten is undone, as the unchanged snapshot
  // below shows.
  auto s = bind_.ChangeMasterPassword("old password", "new password");
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().Message().rfind(
                "重新加密已保存的凭据失败，主密码未修改: 旧密钥解密失败: 解密失败: ", 0),
            0u)
      << s.error().Message();
  // Every secret column and timestamp, master_hash and master_salt match the values taken before.
  EXPECT_EQ(Secrets(), secrets_before);
  EXPECT_EQ(*store::GetSetting("master_hash"), hash_before);
  EXPECT_EQ(*store::GetSetting("master_salt"), salt_before);
  // The vault still holds the old key, and the old password still unlocks.
  EXPECT_EQ(*vault_.Decrypt(Column("SELECT password_enc FROM credentials WHERE id = 'h1'")[0]), "pw1");
  bind_.Lock();
  // After a lock, the old password still unlocks.
  EXPECT_TRUE(bind_.Unlock("old password").value());
}

TEST_F(VaultBindTest, BoundOperationsThroughTheRegistry) {
  bridge::Registry r;
  bind_.Register(r);
  for (const char* name : {"VaultBind.IsFirstRun", "VaultBind.SetupMasterPassword",
                           "VaultBind.Unlock", "VaultBind.Lock", "VaultBind.IsLocked",
                           "VaultBind.ChangeMasterPassword"}) {
    // Each of the six operations is registered under the "VaultBind." name.
    EXPECT_TRUE(r.Has(name)) << name;
  }
  // Through the registry, void operations answer null and Unlock answers a JSON boolean.
  EXPECT_EQ(*r.Call("VaultBind.IsFirstRun", nlohmann::json::array()), true);
  auto refused = r.Call("VaultBind.SetupMasterPassword", {"short"});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Message(), "主密码至少 8 位");
  EXPECT_EQ(*r.Call("VaultBind.SetupMasterPassword", {"long enough"}), nullptr);
  EXPECT_EQ(*r.Call("VaultBind.Lock", nlohmann::json::array()), nullptr);
  EXPECT_EQ(*r.Call("VaultBind.Unlock", {"wrong one!"}), false);
  EXPECT_EQ(*r.Call("VaultBind.Unlock", {"long enough"}), true);
  EXPECT_EQ(*r.Call("VaultBind.IsLocked", nlohmann::json::array()), false);
}

namespace {
// Derivations running right now and the most seen at once, from the vault's observer.
std::atomic<int> derivations_running{0};
// Highest number of derivations seen at once.
std::atomic<int> derivations_peak{0};
// Count of derivations started.
std::atomic<int> derivations_total{0};
// The observer passes +1 when a derivation starts and -1 when it ends; fetch_add returns the old
// count, so adding delta gives the new one: with 2 running, +1 gives 3, and a peak of 2 is raised
// to 3. compare_exchange_weak reloads peak on failure, so the loop ends once it stores the value
// or another thread has stored a higher one.
void CountDerivation(int delta) {
  int now = derivations_running.fetch_add(delta) + delta;
  if (delta > 0) derivations_total++;
  int peak = derivations_peak.load();
  while (now > peak && !derivations_peak.compare_exchange_weak(peak, now)) {
  }
}
}  // namespace

// A burst of wrong passwords over the bridge's registry (whose call pool runs them all at
// once): each derivation takes 64 MiB, so only a few may run at the same time; later attempts
// are slowed down; the right password still unlocks afterwards.
TEST_F(VaultBindTest, ParallelWrongUnlocksDeriveAFewAtATime) {
  using namespace std::chrono_literals;
  // Short waits, so the test does not sit through the real ones.
  bindings::VaultBind bind(vault_, {3, 1ms, 20ms});
  bridge::Registry r;
  bind.Register(r);
  // The set-up runs before the observer is installed, so only unlock derivations are counted.
  ASSERT_TRUE(r.Call("VaultBind.SetupMasterPassword", {"the right password"}).has_value());
  ASSERT_TRUE(r.Call("VaultBind.Lock", nlohmann::json::array()).has_value());

  vault::SetDerivationObserver(&CountDerivation);
  constexpr int kCallers = 20;
  std::atomic<int> refused{0};
  std::vector<std::thread> callers;
  for (int i = 0; i < kCallers; ++i) {
    // Each caller uses its own wrong password, and all go through the registry at once.
    callers.emplace_back([&, i] {
      auto got = r.Call("VaultBind.Unlock", {"wrong password " + std::to_string(i)});
      // Only an outright false answer counts; an error would leave refused short of kCallers.
      if (got.has_value() && *got == false) refused++;
    });
  }
  for (auto& t : callers) t.join();
  EXPECT_EQ(refused.load(), kCallers);
  EXPECT_TRUE(vault_.IsLocked());
  // One derivation per attempt: the throttle delays attempts but drops none.
  EXPECT_EQ(derivations_total.load(), kCallers);
  EXPECT_GE(derivations_peak.load(), 1);
  // The peak stays within kMaxParallelDerivations even though 20 calls ran together.
  EXPECT_LE(derivations_peak.load(), vault::kMaxParallelDerivations);

  // After the burst, the right password still unlocks.
  EXPECT_EQ(*r.Call("VaultBind.Unlock", {"the right password"}), true);
  vault::SetDerivationObserver(nullptr);
  EXPECT_FALSE(vault_.IsLocked());
  EXPECT_LE(derivations_peak.load(), vault::kMaxParallelDerivations);
}

// An attempt that waits in the throttle holds nothing the vault needs: saves of secrets and
// locking go on meanwhile.
TEST_F(VaultBindTest, ThrottledUnlockWaitsWithoutHoldingTheVault) {
  using namespace std::chrono_literals;
  bindings::VaultBind bind(vault_, {1, 3000ms, 3000ms});
  ASSERT_TRUE(bind.SetupMasterPassword("the right password").has_value());
  // The vault is unlocked after set-up; this first wrong attempt answers false at once.
  EXPECT_FALSE(bind.Unlock("wrong password").value());  // the one free failure
  std::atomic<bool> done{false};
  std::thread waiter([&] {
    EXPECT_TRUE(bind.Unlock("the right password").value());  // waits 3 s first
    done = true;
  });
  // 100 ms gives the waiter time to enter the throttle before the vault is used.
  std::this_thread::sleep_for(100ms);
  // The vault encrypts and decrypts while the attempt waits, so the wait holds nothing the vault
  // needs.
  auto sealed = vault_.Encrypt("a server password");
  ASSERT_TRUE(sealed.has_value()) << sealed.error().Message();
  EXPECT_EQ(*vault_.Decrypt(*sealed), "a server password");
  // Locking succeeds during the wait as well.
  bind.Lock();
  EXPECT_TRUE(bind.IsLocked());
  EXPECT_FALSE(done.load()) << "the throttled attempt was expected to be still waiting";
  waiter.join();
  // When the waiting attempt finishes, the right password unlocks the vault again despite the Lock
  // made in the meantime.
  EXPECT_FALSE(bind.IsLocked());
}
