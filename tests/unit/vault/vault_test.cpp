// Key derivation, envelopes and the Vault, checked against real peers: the Debian argon2
// tool for the key, Node's crypto module for AES-256-GCM in both directions.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "core/uuid.h"
#include "unit/vault/run_process.h"
#include "vault/key.h"
#include "vault/unlock_throttle.h"
#include "vault/vault.h"

using vault::SecretBytes;

namespace {

std::string Hex(std::string_view b) {
  std::string out;
  for (unsigned char c : b) out += fmt::format("{:02x}", c);
  return out;
}

SecretBytes RandomKey() { return SecretBytes(core::RandomBytes(32)); }

// Node, decrypting or encrypting an envelope in the same layout.
constexpr const char* kNodeDecrypt = R"js(
const crypto = require('crypto');
const [keyHex, env] = process.argv.slice(1);
const raw = Buffer.from(env, 'base64');
const d = crypto.createDecipheriv('aes-256-gcm', Buffer.from(keyHex, 'hex'), raw.subarray(0, 12));
d.setAuthTag(raw.subarray(raw.length - 16));
process.stdout.write(Buffer.concat([d.update(raw.subarray(12, raw.length - 16)), d.final()]));
)js";
constexpr const char* kNodeEncrypt = R"js(
const crypto = require('crypto');
const [keyHex, plain] = process.argv.slice(1);
const nonce = crypto.randomBytes(12);
const c = crypto.createCipheriv('aes-256-gcm', Buffer.from(keyHex, 'hex'), nonce);
const ct = Buffer.concat([c.update(Buffer.from(plain, 'utf8')), c.final()]);
process.stdout.write(Buffer.concat([nonce, ct, c.getAuthTag()]).toString('base64'));
)js";

}  // namespace

TEST(Key, MatchesTheArgon2CommandLineTool) {
  // Salt passed as an argument, so printable; the password with multi-byte characters.
  const std::string salt = "velmora-salt-16b";
  ASSERT_EQ(salt.size(), vault::kSaltLen);
  for (std::string password : {std::string("correct horse"), std::string("主密码 with 空格 ")}) {
    auto r = testutil::RunProcess({"argon2", salt, "-id", "-t", "1", "-k", "65536", "-p", "4",
                                   "-l", "32", "-r"},
                                  password);
    ASSERT_TRUE(r && r->exit_code == 0) << "argon2 tool missing or failed";
    auto key = vault::DeriveKey(password, salt);
    ASSERT_TRUE(key.has_value());
    EXPECT_EQ(Hex(key->View()) + "\n", r->out) << password;
  }
}

TEST(Envelope, InteroperatesWithNodeCrypto) {
  SecretBytes key = RandomKey();
  const std::string plain = "-----BEGIN OPENSSH PRIVATE KEY-----\n密钥 ✓\n";
  auto env = vault::EncryptAesGcm(key, plain);
  ASSERT_TRUE(env.has_value());
  auto dec = testutil::RunProcess({"node", "-e", kNodeDecrypt, Hex(key.View()), *env});
  ASSERT_TRUE(dec && dec->exit_code == 0);
  EXPECT_EQ(dec->out, plain);

  auto enc = testutil::RunProcess({"node", "-e", kNodeEncrypt, Hex(key.View()), plain});
  ASSERT_TRUE(enc && enc->exit_code == 0);
  auto back = vault::DecryptAesGcm(key, enc->out);
  ASSERT_TRUE(back.has_value()) << back.error().Message();
  EXPECT_EQ(*back, plain);
  // Layout: 12 + n + 16 bytes, four base64 characters per started group of three.
  EXPECT_EQ(env->size(), 4 * ((28 + plain.size() + 2) / 3));
}

TEST(Envelope, SameTextTwiceGivesTwoEnvelopes) {
  SecretBytes key = RandomKey();
  auto a = vault::EncryptAesGcm(key, "secret");
  auto b = vault::EncryptAesGcm(key, "secret");
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  EXPECT_EQ(*vault::DecryptAesGcm(key, *a), "secret");
  EXPECT_EQ(*vault::DecryptAesGcm(key, *b), "secret");
}

TEST(Envelope, BadInputs) {
  SecretBytes key = RandomKey();
  std::string good = *vault::EncryptAesGcm(key, "password");
  std::string raw = *vault::Base64Decode(good);
  auto b64 = [](std::string_view s) { return vault::Base64Encode(s); };
  struct Case {
    std::string name;
    std::string envelope;
    std::string prefix;  // the error begins with this
    bool exact = false;
  } cases[] = {
      {"11 bytes", b64(raw.substr(0, 11)), "密文长度不足", true},
      {"12 bytes", b64(raw.substr(0, 12)), "解密失败: "},
      {"27 bytes", b64(raw.substr(0, 27)), "解密失败: "},
      {"truncated by one", b64(raw.substr(0, raw.size() - 1)), "解密失败: "},
      {"flipped bit", b64(raw.substr(0, 15) + char(raw[15] ^ 1) + raw.substr(16)), "解密失败: "},
      {"other key", *vault::EncryptAesGcm(RandomKey(), "password"), "解密失败: "},
      {"not base64", "not base64!", "base64 解码失败: "},
      {"bad padding", good.substr(0, good.size() - 1), "base64 解码失败: "},
      {"inner padding", "QQ==QUFB", "base64 解码失败: "},
      {"blank inside", good.substr(0, 4) + " " + good.substr(5), "base64 解码失败: "},
  };
  for (const auto& c : cases) {
    auto r = vault::DecryptAesGcm(key, c.envelope);
    ASSERT_FALSE(r.has_value()) << c.name;
    if (c.exact) {
      EXPECT_EQ(r.error().Message(), c.prefix) << c.name;
    } else {
      EXPECT_EQ(r.error().Message().rfind(c.prefix, 0), 0u) << c.name << ": " << r.error().Message();
    }
  }
  // A key of a size AES does not take.
  auto bad_key = vault::EncryptAesGcm(SecretBytes(std::string(20, 'k')), "x");
  ASSERT_FALSE(bad_key.has_value());
  EXPECT_EQ(bad_key.error().Message().rfind("创建 AES Cipher 失败: ", 0), 0u);
}

TEST(Key, VerifyAndDeriveKeyAcceptsBothFormsOnly) {
  auto made = vault::DeriveNewKey("right password");
  ASSERT_TRUE(made.has_value());
  const auto& [check, key] = *made;
  EXPECT_EQ(vault::Base64Decode(check.salt)->size(), 16u);
  EXPECT_EQ(check.verifier, vault::Verifier(key));
  std::string earlier = vault::Base64Encode(key.View());

  auto ok = vault::VerifyAndDeriveKey("right password", check.verifier, check.salt);
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->View(), key.View());
  auto ok_earlier = vault::VerifyAndDeriveKey("right password", earlier, check.salt);
  ASSERT_TRUE(ok_earlier.has_value());
  EXPECT_EQ(ok_earlier->View(), key.View());

  EXPECT_FALSE(vault::VerifyAndDeriveKey("wrong password", check.verifier, check.salt));
  EXPECT_FALSE(vault::VerifyAndDeriveKey("right password", check.verifier, "%%%not-base64"));
  EXPECT_FALSE(vault::VerifyAndDeriveKey("right password", check.verifier + "x", check.salt));
  EXPECT_FALSE(vault::VerifyAndDeriveKey("right password", "", check.salt));
}

TEST(Key, Rewrap) {
  SecretBytes old_key = RandomKey(), new_key = RandomKey();
  EXPECT_EQ(*vault::Rewrap(old_key, new_key, ""), "");
  std::string env = *vault::EncryptAesGcm(old_key, "s3cret");
  auto moved = vault::Rewrap(old_key, new_key, env);
  ASSERT_TRUE(moved.has_value());
  EXPECT_EQ(*vault::DecryptAesGcm(new_key, *moved), "s3cret");
  EXPECT_FALSE(vault::DecryptAesGcm(old_key, *moved).has_value());
  auto wrong = vault::Rewrap(new_key, old_key, env);
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error().Message().rfind("旧密钥解密失败: 解密失败: ", 0), 0u);
}

TEST(Vault, LockedUnlockedAndEmptyText) {
  vault::Vault v;
  EXPECT_TRUE(v.IsLocked());
  auto refused = [](const auto& r) {
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(core::Is(r.error(), vault::ErrVaultLocked()));
    EXPECT_EQ(r.error().Message(), "保险箱未解锁，请先输入主密码");
  };
  refused(v.Encrypt(""));
  refused(v.Encrypt("x"));
  refused(v.Decrypt(""));
  refused(v.Decrypt("AAAA"));
  bool ran = false;
  auto w = v.WithKey([&](const vault::Vault::Sealer&) {
    ran = true;
    return core::Ok();
  });
  EXPECT_FALSE(ran);
  EXPECT_TRUE(core::Is(w.error(), vault::ErrVaultLocked()));

  SecretBytes key = RandomKey();
  v.Unlock(key.Clone());
  EXPECT_FALSE(v.IsLocked());
  EXPECT_EQ(*v.Encrypt(""), "");
  EXPECT_EQ(*v.Decrypt(""), "");
  std::string env = *v.Encrypt("pw");
  EXPECT_EQ(*vault::DecryptAesGcm(key, env), "pw");
  EXPECT_EQ(*v.Decrypt(env), "pw");

  // A failed replacement leaves the key; a successful one swaps it.
  SecretBytes next = RandomKey();
  EXPECT_FALSE(v.Replace(next.Clone(), [] { return core::Status(core::Fail("no")); }).has_value());
  EXPECT_EQ(*v.Decrypt(env), "pw");
  EXPECT_TRUE(v.Replace(next.Clone(), [] { return core::Ok(); }).has_value());
  EXPECT_FALSE(v.Decrypt(env).has_value());
  EXPECT_EQ(*vault::DecryptAesGcm(next, *v.Encrypt("pw")), "pw");

  v.Lock();
  EXPECT_TRUE(v.IsLocked());
  EXPECT_TRUE(core::Is(v.Decrypt(env).error(), vault::ErrVaultLocked()));
}

TEST(Vault, ConcurrentUseWithLockAndUnlock) {
  vault::Vault v;
  SecretBytes key = RandomKey();
  v.Unlock(key.Clone());
  std::atomic<bool> stop{false};
  std::atomic<int> wrong{0};
  std::vector<std::thread> workers;
  for (int i = 0; i < 4; ++i) {
    workers.emplace_back([&] {
      while (!stop) {
        auto e = v.Encrypt("data");
        if (e) {
          auto d = vault::DecryptAesGcm(key, *e);
          if (!d || *d != "data") wrong++;
        } else if (!core::Is(e.error(), vault::ErrVaultLocked())) {
          wrong++;
        }
      }
    });
  }
  for (int i = 0; i < 200; ++i) {
    v.Lock();
    v.Unlock(key.Clone());
  }
  stop = true;
  for (auto& t : workers) t.join();
  EXPECT_EQ(wrong.load(), 0);
}

TEST(UnlockThrottle, WaitsGrowAfterFailuresAndStartOverOnSuccess) {
  using ms = std::chrono::milliseconds;
  vault::UnlockThrottle t({3, ms(250), ms(3000)});
  // One attempt after another: the waits of attempts 1..9 after the failures before them.
  std::vector<long> waits;
  for (int i = 0; i < 9; ++i) {
    waits.push_back(t.Begin().count());
    t.End(false);
  }
  EXPECT_EQ(waits, (std::vector<long>{0, 0, 0, 250, 500, 1000, 2000, 3000, 3000}));
  EXPECT_EQ(t.Begin().count(), 3000);
  t.End(true);
  EXPECT_EQ(t.Begin().count(), 0) << "a success starts over";
  t.End(false);

  // Attempts still running count: a burst of parallel guesses is slowed from the fourth on.
  vault::UnlockThrottle burst({3, ms(250), ms(3000)});
  std::vector<long> parallel;
  for (int i = 0; i < 6; ++i) parallel.push_back(burst.Begin().count());
  EXPECT_EQ(parallel, (std::vector<long>{0, 0, 0, 250, 500, 1000}));
  for (int i = 0; i < 6; ++i) burst.End(false);
  {
    vault::UnlockThrottle::Attempt a(burst);  // ends as a failure unless told otherwise
    EXPECT_EQ(a.Wait().count(), 2000);
  }
  {
    vault::UnlockThrottle::Attempt a(burst);
    EXPECT_EQ(a.Wait().count(), 3000);
    a.Succeeded();
  }
  EXPECT_EQ(burst.Begin().count(), 0);
}
