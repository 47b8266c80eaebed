// Signed release manifests: what verifies, and every way a signature is refused.
#include "update/manifest_signature.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <filesystem>
#include <memory>

#include "fixtures/release/release_service.h"

namespace update {
namespace {

// A fresh Ed25519 key: its private PEM file (for the fixture's signer) and its public key.
struct TestKey {
  // Path of the unencrypted private key in PEM form, which ReleaseService::Sign reads to sign.
  std::string file;
  ReleaseKey key;
};

// Generates an Ed25519 key with OpenSSL and writes the private half to dir/name.pem. It writes the
// public half as PEM into a memory BIO and parses that with ReleaseKeyFromPem, so the test keys
// come through the same parser as real ones.
TestKey MakeKey(const std::string& dir, const std::string& name) {
  EVP_PKEY* pkey = nullptr;
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
  EVP_PKEY_keygen_init(ctx);
  EVP_PKEY_keygen(ctx, &pkey);
  EVP_PKEY_CTX_free(ctx);
  TestKey k;
  k.file = dir + "/" + name + ".pem";
  FILE* f = std::fopen(k.file.c_str(), "w");
  PEM_write_PrivateKey(f, pkey, nullptr, nullptr, 0, nullptr, nullptr);
  std::fclose(f);
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PUBKEY(bio, pkey);
  char* data = nullptr;
  // The returned pointer refers to the BIO's own buffer, so the key is parsed before BIO_free
  // releases it.
  long n = BIO_get_mem_data(bio, &data);
  auto key = ReleaseKeyFromPem(std::string_view(data, static_cast<size_t>(n)));
  EXPECT_TRUE(key);
  k.key = *key;
  BIO_free(bio);
  EVP_PKEY_free(pkey);
  return k;
}

// Each test gets a fresh temporary folder and two unrelated keys, a_ and b_, and TearDown removes
// the folder with the key files.
class ManifestSignature : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/velmora-sig-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    a_ = MakeKey(dir_, "a");
    b_ = MakeKey(dir_, "b");
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string dir_;
  TestKey a_, b_;
};

TEST_F(ManifestSignature, VerifiesUnderAnyTrustedKeyAndRefusesTheRest) {
  const std::string manifest = R"({"latest":{"version":"9.9.9","asset":{"sha256":"00"}}})";
  // Sign returns "<key id> <signature>", which the cases below take apart and put back together.
  const std::string by_a = testing_release::ReleaseService::Sign(manifest, a_.file);
  const std::string by_b = testing_release::ReleaseService::Sign(manifest, b_.file);
  // The bare signature, everything after the first space.
  const std::string sig_a = by_a.substr(by_a.find(' ') + 1);
  std::string tampered = manifest;
  // Replaces the first character of the version, so the manifest differs by one byte from the text
  // that was signed.
  tampered[tampered.find("9.9.9")] = '8';

  struct Case {
    const char* name;
    std::string manifest, signature;
    std::vector<ReleaseKey> keys;
    bool ok;
  };
  const Case cases[] = {
      {"signed by the trusted key", manifest, by_a, {a_.key}, true},
      {"rotation: signed by the second of two keys", manifest, by_b, {a_.key, b_.key}, true},
      {"key id names another key", manifest, b_.key.id + " " + sig_a, {a_.key, b_.key}, true},
      {"signed by a key not trusted", manifest, by_b, {a_.key}, false},
      {"manifest changed after signing", tampered, by_a, {a_.key}, false},
      {"no key built in", manifest, by_a, {}, false},
      {"empty signature", manifest, "", {a_.key}, false},
      {"no key id", manifest, sig_a, {a_.key}, false},
      {"not base64", manifest, a_.key.id + " !!!!", {a_.key}, false},
      {"short signature", manifest, a_.key.id + " " + sig_a.substr(0, 40), {a_.key}, false},
      {"too long", manifest, a_.key.id + " " + std::string(2000, 'A'), {a_.key}, false},
  };
  // Every refusal returns the same message. why carries the specific reason, so it must be
  // non-empty whenever verification fails.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string why;
    auto st = VerifyManifestSignature(c.manifest, c.signature, c.keys, &why);
    EXPECT_EQ(bool(st), c.ok) << why;
    if (!c.ok) {
      EXPECT_EQ(st.error().Message(), "更新清单签名无效");
      EXPECT_FALSE(why.empty());
    }
  }
}

TEST_F(ManifestSignature, KeysFromPem) {
  // A key id is 16 characters, and two fresh keys get different ids.
  EXPECT_EQ(a_.key.id.size(), 16u);
  EXPECT_NE(a_.key.id, b_.key.id);
  // PEM armour around a body that is no valid key is refused, as is empty input.
  EXPECT_FALSE(ReleaseKeyFromPem("-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----\n"));
  EXPECT_FALSE(ReleaseKeyFromPem(""));
}

}  // namespace
}  // namespace update
