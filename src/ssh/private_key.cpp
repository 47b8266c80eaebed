#include "ssh/private_key.h"

#include <string>

#include <openssl/crypto.h>

namespace ssh {
namespace {

// Asked by libssh (and OpenSSL underneath) for a passphrase it was not given: refuse, so that
// no default callback ever reads one from a terminal.
int RefusePrompt(const char*, char*, size_t, int, int, void*) { return -1; }

}  // namespace

core::Result<PrivateKey> PrivateKey::Parse(std::string_view text, std::string_view passphrase) {
  if (text.empty()) return core::Fail("私钥为空");
  std::string key_text(text);
  std::string pass(passphrase);
  ssh_key key = nullptr;
  int rc = ssh_pki_import_privkey_base64(key_text.c_str(), pass.empty() ? nullptr : pass.c_str(),
                                         RefusePrompt, nullptr, &key);
  OPENSSL_cleanse(key_text.data(), key_text.size());
  OPENSSL_cleanse(pass.data(), pass.size());
  if (rc != SSH_OK || key == nullptr) {
    if (key) ssh_key_free(key);
    return core::Fail(passphrase.empty() ? "私钥格式无效，或私钥已加密而未提供口令"
                                         : "私钥格式无效或口令错误");
  }
  PrivateKey out;
  out.key_.reset(key, Free{});
  return out;
}

}  // namespace ssh
