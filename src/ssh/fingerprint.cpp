/*
 * Turns SHA-256 digests into the "SHA256:"-prefixed base64 text, either by hashing a wire-format
 * key blob itself or by taking libssh's hash of a key, and computes HMAC-SHA1 with OpenSSL.
 */
#include "ssh/fingerprint.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

namespace ssh {
namespace {

std::string FromDigest(const unsigned char* digest, size_t len) {
  // A 32-byte SHA-256 digest needs 4 * ((32 + 2) / 3) = 44 base64 characters, plus one for the
  // NUL.
  std::string b64(4 * ((len + 2) / 3) + 1, '\0');
  // EVP_EncodeBlock writes padded standard base64 and a terminating NUL.
  int n =
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()), digest, static_cast<int>(len));
  // Drops the NUL: 44 characters, 51 with the prefix.
  b64.resize(static_cast<size_t>(n));
  return "SHA256:" + b64;
}

}  // namespace

std::string FingerprintOfBlob(std::string_view blob) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(blob.data()), blob.size(), digest);
  return FromDigest(digest, sizeof digest);
}

std::string HmacSha1(std::string_view key, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (HMAC(EVP_sha1(), key.data(), static_cast<int>(key.size()),
           reinterpret_cast<const unsigned char*>(data.data()), data.size(), out,
           &len) == nullptr) {
    // An empty string means HMAC failed.
    return {};
  }
  return std::string(reinterpret_cast<const char*>(out), len);
}

core::Result<std::string> FingerprintOf(ssh_key key) {
  unsigned char* hash = nullptr;
  size_t len = 0;
  // libssh hashes the key's SSH wire-format blob.
  if (key == nullptr || ssh_get_publickey_hash(key, SSH_PUBLICKEY_HASH_SHA256, &hash, &len) != 0 ||
      hash == nullptr) {
    return core::Fail("无法读取服务器公钥");
  }
  std::string fp = FromDigest(hash, len);
  // Released only after FromDigest has copied the digest into the result.
  ssh_clean_pubkey_hash(&hash);
  return fp;
}

}  // namespace ssh
