/*
 * Decides whether an SSH server's offered host key is accepted by combining the user's known_hosts
 * files with the app's own FingerprintStore. CheckKnownHosts reads and parses each file and rates
 * the offer as unlisted, listed, revoked, or listed with other keys. Consult turns a read failure
 * or a revoked verdict into a refusal. TrustOnFirstUse, VerifyOnly and TrustShownKey each return a
 * closure that runs Consult first and then applies its own store policy, building errors that
 * carry a JSON detail for the page.
 */
#include "connection/host_key_trust.h"

#include <fmt/format.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <system_error>

#include "connection/known_hosts.h"
#include "core/logger.h"
#include "core/paths.h"
#include "ssh/fingerprint.h"

#include "core/error_codes.h"

namespace connection {

const core::Error& ErrHostKeyMismatch() {
  static const core::Error err =
      core::Error::Sentinel("主机指纹与已记录的不一致，可能存在中间人攻击风险");
  return err;
}

const core::Error& ErrHostKeyRevoked() {
  static const core::Error err =
      core::Error::Sentinel("主机密钥已被吊销（known_hosts 中标记为 @revoked）");
  return err;
}

core::Error HostKeyMismatch(const std::string& host_id, const ssh::HostKeyOffer& offer,
                            const std::string& stored, const std::string& stored_source) {
  nlohmann::json detail{{"hostId", host_id},
                        {"host", offer.peer},
                        {"keyType", offer.key_type},
                        {"stored", stored},
                        {"offered", offer.fingerprint}};
  if (!stored_source.empty()) detail["storedSource"] = stored_source;
  // error_handler_t::replace substitutes invalid UTF-8 in the peer or key type instead of
  // throwing, so building the error cannot fail on odd input.
  return ErrHostKeyMismatch().WithCode(
      core::error_codes::kHostKeyMismatch,
      detail.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

std::vector<std::string> DefaultKnownHostsFiles() {
  std::vector<std::string> files;
  // An unknown or empty home directory drops the per-user file, leaving the system file alone.
  if (auto home = core::HomeDir(); home && !home->empty()) {
    files.push_back(core::JoinPath(*home, ".ssh/known_hosts"));
  }
  files.push_back("/etc/ssh/ssh_known_hosts");
  return files;
}

namespace {

// The file's text, none when it is missing or unreadable; an error past the size bound.
core::Result<std::optional<std::string>> ReadKnownHostsFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::optional<std::string>();
  std::string text;
  char buf[64 * 1024];
  // Reads 64 KiB at a time and fails as soon as the text passes the bound, so an oversized file is
  // never read whole; the final short read still appends its gcount bytes.
  while (in) {
    in.read(buf, sizeof buf);
    text.append(buf, static_cast<size_t>(in.gcount()));
    if (text.size() > known_hosts::kMaxFileBytes) {
      return core::Fail(fmt::format("读取 {} 失败: 文件超过 {} MiB 上限", path,
                                    known_hosts::kMaxFileBytes >> 20));
    }
  }
  // A hard stream error partway through counts the file as absent, like one that cannot be opened.
  if (in.bad()) return std::optional<std::string>();
  return std::optional<std::string>(std::move(text));
}

// "address:port" as dialled; IPv6 addresses carry colons of their own.
std::pair<std::string, int> SplitPeer(const std::string& peer) {
  const size_t colon = peer.rfind(':');
  if (colon == std::string::npos) return {peer, 22};
  int port = 0;
  for (char c : std::string_view(peer).substr(colon + 1)) {
    if (c < '0' || c > '9' || port > 65535) return {peer, 22};
    port = port * 10 + (c - '0');
  }
  return {peer.substr(0, colon), port};
}

}  // namespace

core::Result<KnownHostsVerdict> CheckKnownHosts(const std::vector<std::string>& files,
                                                const ssh::HostKeyOffer& offer) {
  const auto [host, port] = SplitPeer(offer.peer);
  // Lowercased, and bracketed with the port when it is not 22, the form Matches compares against.
  const std::string name = known_hosts::LookupName(host, port);
  const known_hosts::HmacSha1 hmac = [](std::string_view k, std::string_view d) {
    return ssh::HmacSha1(k, d);
  };
  KnownHostsVerdict v;
  for (const auto& path : files) {
    auto text = ReadKnownHostsFile(path);
    // An oversized file aborts the whole check; a missing one is skipped.
    if (!text) return core::Fail(text.error());
    if (!*text) continue;
    const known_hosts::File parsed = known_hosts::Parse(**text);
    if (!parsed.bad_lines.empty()) {
      core::NewLogger().Warn("known_hosts lines skipped",
                             {{"file", path},
                              {"count", std::to_string(parsed.bad_lines.size())},
                              {"first", std::to_string(parsed.bad_lines.front())}});
    }
    for (const auto& e : parsed.entries) {
      if (e.marker == known_hosts::Marker::kCertAuthority) continue;
      if (!known_hosts::Matches(e, name, hmac)) continue;
      const std::string fp = ssh::FingerprintOfBlob(e.key_blob);
      const std::string where = fmt::format("{}:{}", path, e.line);
      // A revoked entry for a different key is skipped and does not make the host count as listed
      // with other keys.
      if (e.marker == known_hosts::Marker::kRevoked) {
        // A revoked key is refused wherever it stands, even after a line that lists it.
        if (fp == offer.fingerprint)
          return KnownHostsVerdict{KnownHostsVerdict::Kind::kRevoked, fp, where};
        continue;
      }
      // Across all files the verdict only moves up: a matching key replaces an earlier other-key
      // verdict, the first matching entry supplies where, and listed keeps only the first other
      // key. E.g. a host listed with key A and then key B, offered B, ends as listed at B's line.
      if (fp == offer.fingerprint) {
        if (v.kind != KnownHostsVerdict::Kind::kListed)
          v = {KnownHostsVerdict::Kind::kListed, fp, where};
      } else if (v.kind == KnownHostsVerdict::Kind::kUnlisted) {
        v = {KnownHostsVerdict::Kind::kOtherKey, fp, where};
      }
    }
  }
  return v;
}

namespace {
core::Error ReadFailed(const core::Error& cause) {
  return core::Wrap("读取已记录的主机指纹失败", cause);
}

core::Error Revoked(const std::string& host_id, const ssh::HostKeyOffer& offer,
                    const KnownHostsVerdict& v) {
  core::NewLogger().Warn("ssh host key revoked",
                         {{"hostId", host_id}, {"peer", offer.peer}, {"where", v.where}});
  nlohmann::json detail{{"hostId", host_id},
                        {"host", offer.peer},
                        {"keyType", offer.key_type},
                        {"offered", offer.fingerprint},
                        {"where", v.where}};
  return core::Wrap(fmt::format("拒绝连接 {}", offer.peer), ErrHostKeyRevoked())
      .WithCode(core::error_codes::kHostKeyRevoked,
                detail.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

// The known_hosts part shared by every check: an error to refuse with, or the verdict.
core::Result<KnownHostsVerdict> Consult(const std::string& host_id,
                                        const ssh::HostKeyOffer& offer) {
  // The default files are read again on every check, so an edit to known_hosts applies to the next
  // connection.
  auto v = CheckKnownHosts(DefaultKnownHostsFiles(), offer);
  if (!v) return core::FailWrap("读取 known_hosts 失败", v.error());
  if (v->kind == KnownHostsVerdict::Kind::kRevoked) return core::Fail(Revoked(host_id, offer, *v));
  return v;
}

}  // namespace

ssh::HostKeyCheck TrustOnFirstUse(FingerprintStore& store, std::string host_id) {
  return [&store, id = std::move(host_id)](const ssh::HostKeyOffer& offer) -> core::Status {
    auto known = Consult(id, offer);
    if (!known) return core::Fail(known.error());
    auto stored = store.Get(id);
    if (!stored) return core::Fail(ReadFailed(stored.error()));
    // An exact stored match is accepted before known_hosts' other-key verdict is consulted, so a
    // key the user accepted after a warning keeps working.
    if (*stored == offer.fingerprint) return core::Ok();
    if (known->kind == KnownHostsVerdict::Kind::kListed) {
      // Verified by the user's own known_hosts: ours from now on, without a prompt.
      return store.Save(id, offer.fingerprint);
    }
    // Other keys in known_hosts outrank an empty store, so first use never stores a key that
    // known_hosts contradicts.
    if (known->kind == KnownHostsVerdict::Kind::kOtherKey) {
      return core::Fail(HostKeyMismatch(id, offer, known->listed, "known_hosts"));
    }
    // An empty stored string means nothing is stored; a failed save rejects the connection with
    // the store's error.
    if (stored->empty()) {
      if (auto st = store.Save(id, offer.fingerprint); !st) return core::Fail(st.error());
      return core::Ok();
    }
    if (*stored == offer.fingerprint) return core::Ok();
    return core::Fail(HostKeyMismatch(id, offer, *stored));
  };
}

ssh::HostKeyCheck VerifyOnly(FingerprintStore& store, std::string host_id) {
  return [&store, id = std::move(host_id)](const ssh::HostKeyOffer& offer) -> core::Status {
    auto known = Consult(id, offer);
    if (!known) return core::Fail(known.error());
    if (known->kind == KnownHostsVerdict::Kind::kListed) return core::Ok();
    std::string stored_fp;
    // Without a host id nothing is read, so only known_hosts can refuse, and an unlisted host is
    // accepted.
    if (!id.empty()) {
      auto stored = store.Get(id);
      if (!stored) return core::Fail(ReadFailed(stored.error()));
      stored_fp = *stored;
    }
    if (stored_fp == offer.fingerprint) return core::Ok();
    if (known->kind == KnownHostsVerdict::Kind::kOtherKey) {
      return core::Fail(HostKeyMismatch(id, offer, known->listed, "known_hosts"));
    }
    if (!stored_fp.empty()) return core::Fail(HostKeyMismatch(id, offer, stored_fp));
    return core::Ok();
  };
}

ssh::HostKeyCheck TrustShownKey(FingerprintStore& store, std::string host_id, std::string expected,
                                std::shared_ptr<std::atomic<bool>> ran) {
  return [&store, id = std::move(host_id), expected = std::move(expected),
          ran](const ssh::HostKeyOffer& offer) -> core::Status {
    // Set first, even when the check then refuses, so ran only tells that the callback was
    // invoked.
    ran->store(true);
    // Only a failed read or a revoked entry refuses here; an other-key verdict does not stop the
    // save.
    if (auto known = Consult(id, offer); !known) return core::Fail(known.error());
    // An empty expected accepts whatever is offered; on a mismatch the readable stored fingerprint
    // goes into the error, else an empty one.
    if (!expected.empty() && offer.fingerprint != expected) {
      // Not the key the user looked at: whoever answers now is refused, nothing is stored.
      auto stored = store.Get(id);
      return core::Fail(HostKeyMismatch(id, offer, stored ? *stored : std::string()));
    }
    return store.Save(id, offer.fingerprint);
  };
}

}  // namespace connection
