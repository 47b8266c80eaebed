#pragma once
// Host-key trust: trust on first use, verify-only, and trust-exactly-this-key checks over the
// FingerprintStore, and the one shared mismatch error. A failed read of the stored
// fingerprint fails the check and stores nothing: it never counts as "nothing stored".
#include <atomic>
#include <memory>
#include <string>

#include "connection/providers.h"
#include "core/error.h"
#include "ssh/ssh_connection.h"

namespace connection {

// "主机指纹与已记录的不一致，可能存在中间人攻击风险"; compare with core::Is.
const core::Error& ErrHostKeyMismatch();

// The mismatch error carrying code "host_key_mismatch" and what the user has to compare:
// {"hostId","host","keyType","stored","offered"}.
core::Error HostKeyMismatch(const std::string& host_id, const ssh::HostKeyOffer& offer,
                            const std::string& stored);

// Nothing stored: store this fingerprint and accept when storing worked (a storing failure
// rejects with the store's error). Same: accept. Different: mismatch. Read failure: reject.
ssh::HostKeyCheck TrustOnFirstUse(FingerprintStore& store, std::string host_id);

// Never stores: mismatch only when the host has an id and a stored, different fingerprint;
// a read failure rejects.
ssh::HostKeyCheck VerifyOnly(FingerprintStore& store, std::string host_id);

// Stores the key the server shows, replacing any previous one, but only when it is exactly
// `expected` (when given): the user trusts the key that was shown to them, nothing else.
// *ran tells that the check ran.
ssh::HostKeyCheck TrustShownKey(FingerprintStore& store, std::string host_id,
                                std::string expected, std::shared_ptr<std::atomic<bool>> ran);

}  // namespace connection
