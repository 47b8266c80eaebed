// Saves of secrets running while the master password changes: none may end up under the old
// key, and none may be lost.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "bindings/vault_bind.h"
#include "store/settings_repo.h"
#include "unit/store/store_fixture.h"
#include "vault/key.h"

class RekeyConcurrency : public testutil::StoreTest {};

TEST_F(RekeyConcurrency, SavesDuringAChangeNeverUseTheOldKey) {
  vault::Vault v;
  bindings::VaultBind bind(v);
  ASSERT_TRUE(bind.SetupMasterPassword("old password").has_value());

  std::atomic<bool> stop{false};
  std::atomic<int> saves{0}, errors{0};
  std::vector<std::thread> writers;
  for (int w = 0; w < 3; ++w) {
    writers.emplace_back([&, w] {
      // Each writer keeps saving until stop is set and always makes at least 5 rounds, so i % 4
      // reaches hosts 0 to 3 for every writer; 3 writers by 4 hosts gives the 12 distinct rows
      // counted below. For example, writer 1 at i = 6 writes "h1-2".
      for (int i = 0; !stop || i < 5; ++i) {
        std::string host = "h" + std::to_string(w) + "-" + std::to_string(i % 4);
        // Encrypt and write under the vault's read side, as every writer of secrets does.
        auto s = v.WithKey([&](const vault::Vault::Sealer& sealer) -> core::Status {
          auto env = sealer.Encrypt("secret of " + host);
          if (!env) return std::unexpected(env.error());
          auto db = store::Handle();
          if (!db) return std::unexpected(db.error());
          // The upsert on host_id makes a repeated save of a host replace its row, so the row
          // count stays at 12 however many saves ran.
          auto r = (*db)->Run(
              "INSERT INTO credentials (id, host_id, password_enc) VALUES (?, ?, ?) "
              "ON CONFLICT(host_id) DO UPDATE SET password_enc = excluded.password_enc",
              {host, host, *env});
          if (!r) return std::unexpected(r.error());
          return core::Ok();
        });
        if (s) {
          saves++;
        } else {
          errors++;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
    });
  }
  while (saves < 10) std::this_thread::yield();
  // Waiting for 10 saves first means the writers are mid-loop when the change starts, and they
  // keep saving until it has returned.
  auto changed = bind.ChangeMasterPassword("old password", "new password");
  stop = true;
  for (auto& t : writers) t.join();
  ASSERT_TRUE(changed.has_value()) << changed.error().Message();
  // A save that meets the change must wait for it, not fail.
  EXPECT_EQ(errors.load(), 0);

  // The key is derived again from the stored hash and salt, apart from the vault object, so each
  // row is checked against what the settings now hold.
  auto new_key = vault::VerifyAndDeriveKey("new password", *store::GetSetting("master_hash"),
                                           *store::GetSetting("master_salt"));
  ASSERT_TRUE(new_key.has_value());
  auto rows = testutil::Column("SELECT host_id || '|' || password_enc FROM credentials");
  EXPECT_EQ(rows.size(), 12u);
  for (const auto& row : rows) {
    std::string host = row.substr(0, row.find('|'));
    auto plain = vault::DecryptAesGcm(*new_key, row.substr(row.find('|') + 1));
    // A row that fails to decrypt compares as the placeholder text, so the failure names the host
    // that kept the old key.
    EXPECT_EQ(plain ? std::string(plain->View()) : "<not under the new key>", "secret of " + host);
  }
}
