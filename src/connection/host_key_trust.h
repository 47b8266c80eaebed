#pragma once
// Host-key trust: trust on first use, verify-only, and record-always checks over the
// FingerprintStore, and the one shared mismatch error.
#include <atomic>
#include <memory>
#include <string>

#include "connection/providers.h"
#include "core/error.h"
#include "ssh/ssh_connection.h"

namespace connection {

// "主机指纹与已记录的不一致，可能存在中间人攻击风险"; compare with core::Is.
const core::Error& ErrHostKeyMismatch();

// Nothing stored (empty, or the read failed): store this fingerprint and accept when storing
// worked (a storing failure rejects with the store's error). Same: accept. Else: mismatch.
ssh::HostKeyCheck TrustOnFirstUse(FingerprintStore& store, std::string host_id);

// Never stores: mismatch only when the host has an id and a stored, different fingerprint.
ssh::HostKeyCheck VerifyOnly(FingerprintStore& store, std::string host_id);

// Stores whatever key the server shows, replacing any previous one; *ran tells that it ran.
ssh::HostKeyCheck RecordAlways(FingerprintStore& store, std::string host_id,
                               std::shared_ptr<std::atomic<bool>> ran);

}  // namespace connection
