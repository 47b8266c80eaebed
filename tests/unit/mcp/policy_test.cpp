// The risk policy in memory over a real database file: another process's write changes
// nothing while the program runs, and a stored "auto" counts only with the vault's MAC.
#include "mcp/policy.h"

#include <gtest/gtest.h>

#include "mcp/orchestrator.h"
#include "store/settings_repo.h"
#include "unit/store/store_fixture.h"
#include "vault/vault.h"

namespace mcp {
namespace {

vault::SecretBytes Key(char c) { return vault::SecretBytes(std::string(32, c)); }

struct Rig {
  testutil::TempDir dir;
  std::string db = dir.File("velmora.db");
  vault::Vault vault;
  Rig() { EXPECT_TRUE(store::Init(db)); }
  ~Rig() { store::Close(); }
  std::unique_ptr<RiskPolicyState> Start() {
    auto p = std::make_unique<RiskPolicyState>(
        [this](std::string_view data) { return vault.Mac("mcp_risk_policy", data); });
    p->Load();
    return p;
  }
  void OtherProcessWrites(const std::string& key, const std::string& value) {
    testutil::RawExec(db, "INSERT INTO settings(key, value) VALUES('" + key + "','" + value +
                              "') ON CONFLICT(key) DO UPDATE SET value=excluded.value");
  }
};

TEST(RiskPolicy, OnlyTheSettingsPageChangesItAndAStoredAutoNeedsTheVault) {
  Rig rig;
  auto p = rig.Start();
  EXPECT_EQ(p->Get(), kPolicyConfirm);
  rig.OtherProcessWrites("mcp_risk_policy", "auto");
  EXPECT_EQ(p->Get(), kPolicyConfirm) << "a write by another process changes nothing";
  EXPECT_FALSE(p->Set("never"));

  // Chosen while locked: in force now; its MAC is written at unlock.
  ASSERT_TRUE(p->Set(kPolicyAuto));
  EXPECT_EQ(p->Get(), kPolicyAuto);
  rig.vault.Unlock(Key('a'));
  p->OnUnlocked();
  auto mac = store::GetSetting(kPolicyMacKey);
  ASSERT_TRUE(mac);
  EXPECT_EQ(mac->size(), 64u);

  // Next start: confirm until the vault vouches for the stored auto.
  rig.vault.Lock();
  auto again = rig.Start();
  EXPECT_EQ(again->Get(), kPolicyConfirm);
  EXPECT_EQ(again->Note(), kPolicyNotChecked);
  again->OnUnlocked();  // still locked: nothing checked
  EXPECT_EQ(again->Get(), kPolicyConfirm);
  rig.vault.Unlock(Key('a'));
  again->OnUnlocked();
  EXPECT_EQ(again->Get(), kPolicyAuto);
  EXPECT_EQ(again->Note(), "");

  // A stored auto without a MAC made with this vault's key is not in force.
  struct Case {
    const char* name;
    std::string mac;
    char key;
  };
  const Case cases[] = {{"no MAC", "", 'a'},
                        {"a forged MAC", std::string(64, '0'), 'a'},
                        {"a MAC of another key", *mac, 'b'}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    rig.vault.Lock();
    rig.OtherProcessWrites("mcp_risk_policy", "auto");
    rig.OtherProcessWrites(kPolicyMacKey, c.mac);
    auto forged = rig.Start();
    rig.vault.Unlock(Key(c.key));
    forged->OnUnlocked();
    EXPECT_EQ(forged->Get(), kPolicyConfirm);
    EXPECT_EQ(forged->Note(), kPolicyCheckFailed);
  }

  // Leaving auto withdraws the MAC.
  ASSERT_TRUE(again->Set(kPolicyConfirmCritical));
  EXPECT_EQ(*store::GetSetting(kPolicyMacKey), "");
}

}  // namespace
}  // namespace mcp
