#pragma once
// Host-key fingerprint text: "SHA256:" + standard base64 (with "=" padding) of the SHA-256
// digest of the public key in SSH wire format; 51 characters.
#include <libssh/libssh.h>

#include <string>
#include <string_view>

#include "core/error.h"

namespace ssh {

// From the key blob in SSH wire format (for example the base64-decoded middle field of an
// OpenSSH public key line).
std::string FingerprintOfBlob(std::string_view blob);
// From a libssh public key; fails only when the key cannot be hashed.
core::Result<std::string> FingerprintOf(ssh_key key);
// HMAC-SHA1(key, data), 20 bytes (hashed known_hosts names).
std::string HmacSha1(std::string_view key, std::string_view data);

}  // namespace ssh
