#pragma once
// Store operations on a host's encrypted secrets and on trusted host keys. Envelopes arrive
// here already encrypted: call SaveCredential inside vault::Vault::WithKey so a master
// password change cannot come between encrypting and storing.
#include <string>

#include "core/error.h"
#include "store/credential.h"

namespace store {

// Keep-if-empty upsert: each non-empty envelope replaces the stored one, an empty one keeps
// it; updated_at always moves. "保存凭据失败: 主机不存在 (host_id=\"…\"): …" for an unknown host.
core::Status SaveCredential(const std::string& host_id, const std::string& password_enc,
                            const std::string& private_key_enc, const std::string& passphrase_enc);
// The host's row; any failure, none found included, is "获取凭据失败: …".
core::Result<CredentialRow> GetCredential(const std::string& host_id);

// The trusted fingerprint; empty text (no error) when there is none or the read fails.
std::string GetKnownHostFingerprint(const std::string& host_id);
// The same, but a failed read is an error (empty text: nothing stored).
core::Result<std::string> ReadKnownHostFingerprint(const std::string& host_id);
// Inserts the row or replaces only its fingerprint (first_seen_at stays).
core::Status SaveKnownHostFingerprint(const std::string& host_id, const std::string& fingerprint);

}  // namespace store
