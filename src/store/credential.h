#pragma once
// Records of a host's stored secrets (table credentials, one row per host, id = host id) and
// of trusted SSH host keys (table known_hosts).
#include <string>

#include "core/time_text.h"

namespace store {

// Each secret column holds an envelope of the vault or empty text (nothing stored).
struct CredentialRow {
  std::string id;  // equals host_id
  std::string host_id;
  std::string password;     // password_enc
  std::string private_key;  // private_key_enc
  std::string passphrase;   // passphrase_enc
  core::SysTime updated_at{};
};

struct KnownHost {
  std::string host_id;
  std::string fingerprint;  // "SHA256:" + padded base64 of the key's digest
  core::SysTime first_seen_at{};  // set when first trusted, never changed
};

}  // namespace store
