#pragma once
// Host-key trust: trust on first use, verify-only, and trust-exactly-this-key checks over the
// FingerprintStore, and the one shared mismatch error. A failed read of the stored
// fingerprint fails the check and stores nothing: it never counts as "nothing stored".
#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "connection/providers.h"
#include "core/error.h"
#include "ssh/ssh_connection.h"

namespace connection {

// "主机指纹与已记录的不一致，可能存在中间人攻击风险"; compare with core::Is.
const core::Error& ErrHostKeyMismatch();

// The mismatch error carrying code "host_key_mismatch" and what the user has to compare:
// {"hostId","host","keyType","stored","offered"}, and "storedSource" ("known_hosts") when the
// key compared with is the one the user's known_hosts lists.
core::Error HostKeyMismatch(const std::string& host_id, const ssh::HostKeyOffer& offer,
                            const std::string& stored, const std::string& stored_source = {});

// "拒绝连接 address:port: 主机密钥已被吊销（known_hosts 中标记为 @revoked）" with code
// "host_key_revoked": a key marked @revoked in a known_hosts file is refused whatever our own store
// says.
const core::Error& ErrHostKeyRevoked();

// What the user's known_hosts files say of an offered key (see known_hosts.h for the format).
struct KnownHostsVerdict {
  enum class Kind {
    kUnlisted,  // no entry names the host
    kListed,    // an entry names the host with exactly this key
    kRevoked,   // an @revoked entry names the host with this key
    kOtherKey,  // entries name the host, none with this key
  };
  Kind kind = Kind::kUnlisted;
  std::string listed;  // kOtherKey: the fingerprint of the first key listed for the host
  std::string where;   // "path:line" of the deciding entry
};

// ~/.ssh/known_hosts and /etc/ssh/ssh_known_hosts, in that order (the home directory as it
// is when called).
std::vector<std::string> DefaultKnownHostsFiles();

// Reads the files (missing or unreadable ones count as empty; malformed lines are skipped;
// @cert-authority lines are not used) and judges the offer by its peer ("address:port").
// Fails only for a file larger than known_hosts::kMaxFileBytes.
core::Result<KnownHostsVerdict> CheckKnownHosts(const std::vector<std::string>& files,
                                                const ssh::HostKeyOffer& offer);

// Each check below consults the known_hosts files first: @revoked refuses; a listed key is
// accepted (and, where the check stores, stored as the host's fingerprint); a host the files
// list with other keys only is a mismatch naming the listed key, unless our own store already
// holds exactly the offered key (the user trusted it after seeing the warning).
//
// Nothing stored: store this fingerprint and accept when storing worked (a storing failure
// rejects with the store's error). Same: accept. Different: mismatch. Read failure: reject.
ssh::HostKeyCheck TrustOnFirstUse(FingerprintStore& store, std::string host_id);

// Never stores: mismatch only when the host has an id and a stored, different fingerprint;
// a read failure rejects.
ssh::HostKeyCheck VerifyOnly(FingerprintStore& store, std::string host_id);

// Stores the key the server shows, replacing any previous one, but only when it is exactly
// `expected` (when given): the user trusts the key that was shown to them, nothing else.
// *ran tells that the check ran.
ssh::HostKeyCheck TrustShownKey(FingerprintStore& store, std::string host_id, std::string expected,
                                std::shared_ptr<std::atomic<bool>> ran);

}  // namespace connection
