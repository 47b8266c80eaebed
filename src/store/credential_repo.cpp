/*
 * Writes and reads a host's secret envelopes and its trusted SSH host-key fingerprint.
 * SaveCredential first checks that the host exists, then upserts the single credentials row keyed
 * by host_id. The fingerprint functions read or upsert known_hosts.
 */
#include "store/credential_repo.h"

#include <optional>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "store/database.h"
#include "store/errors.h"

namespace store {

namespace {
// Renders text as a JSON string literal for error messages. Quotes and control characters are
// escaped, and bytes that are not valid UTF-8 become the replacement character, so a host_id of
// a"b appears as "a\"b".
std::string Quote(const std::string& s) {
  return nlohmann::json(s).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}
}  // namespace

core::Status SaveCredential(const std::string& host_id, const std::string& password_enc,
                            const std::string& private_key_enc, const std::string& passphrase_enc) {
  auto db = Handle();
  if (!db) return std::unexpected(db.error());
  auto found = (*db)->Exists("SELECT 1 FROM hosts WHERE id = ?", {host_id});
  // A query error and a missing host both end here. cause is ErrNoRows for a missing host and the
  // query's own error otherwise.
  if (!found || !*found) {
    core::Error cause = found ? ErrNoRows() : found.error();
    return core::FailWrap(fmt::format("保存凭据失败: 主机不存在 (host_id={})", Quote(host_id)),
                          cause);
  }
  // Each secret column is replaced only by non-empty text, so an empty envelope keeps what was
  // stored. For example, sending only a new password keeps the old private key and passphrase.
  // updated_at changes on every save, and id and host_id are both bound to host_id.
  auto r = (*db)->Run(
      "INSERT INTO credentials (id, host_id, password_enc, private_key_enc, passphrase_enc, "
      "updated_at) VALUES (?, ?, ?, ?, ?, ?) ON CONFLICT(host_id) DO UPDATE SET "
      "password_enc = CASE WHEN excluded.password_enc != '' THEN excluded.password_enc "
      "ELSE credentials.password_enc END, "
      "private_key_enc = CASE WHEN excluded.private_key_enc != '' THEN excluded.private_key_enc "
      "ELSE credentials.private_key_enc END, "
      "passphrase_enc = CASE WHEN excluded.passphrase_enc != '' THEN excluded.passphrase_enc "
      "ELSE credentials.passphrase_enc END, "
      "updated_at = excluded.updated_at",
      {host_id, host_id, password_enc, private_key_enc, passphrase_enc,
       core::FormatStoredTime(core::Now())});
  if (!r) return std::unexpected(r.error());
  return core::Ok();
}

core::Result<CredentialRow> GetCredential(const std::string& host_id) {
  auto db = Handle();
  if (!db) return core::FailWrap("获取凭据失败", db.error());
  std::optional<CredentialRow> row;
  auto s = (*db)->Query(
      "SELECT id, host_id, password_enc, private_key_enc, passphrase_enc, updated_at "
      "FROM credentials WHERE host_id = ?",
      {host_id}, [&](const Row& r) {
        CredentialRow c{r.Text(0), r.Text(1), r.Text(2), r.Text(3), r.Text(4), {}};
        if (auto t = core::ParseStoredTime(r.Text(5))) c.updated_at = *t;
        row = std::move(c);
        return core::Ok();
      });
  if (!s) return core::FailWrap("获取凭据失败", s.error());
  // A host with no row gives a wrapped ErrNoRows, told apart from a query failure only by its
  // cause.
  if (!row) return core::FailWrap("获取凭据失败", ErrNoRows());
  return *row;
}

// A missing handle, a query error and an unknown host all answer empty text;
// ReadKnownHostFingerprint keeps the error apart.
std::string GetKnownHostFingerprint(const std::string& host_id) {
  auto db = Handle();
  if (!db) return "";
  std::string fp;
  (void)(*db)->Query("SELECT fingerprint FROM known_hosts WHERE host_id = ?", {host_id},
                     [&](const Row& r) {
                       fp = r.Text(0);
                       return core::Ok();
                     });
  return fp;
}

core::Result<std::string> ReadKnownHostFingerprint(const std::string& host_id) {
  auto db = Handle();
  if (!db) return std::unexpected(db.error());
  std::string fp;
  auto r = (*db)->Query("SELECT fingerprint FROM known_hosts WHERE host_id = ?", {host_id},
                        [&](const Row& row) {
                          fp = row.Text(0);
                          return core::Ok();
                        });
  if (!r) return std::unexpected(r.error());
  return fp;
}

// For an existing host only fingerprint is replaced; other known_hosts columns keep their values.
core::Status SaveKnownHostFingerprint(const std::string& host_id, const std::string& fingerprint) {
  auto db = Handle();
  if (!db) return std::unexpected(db.error());
  auto r = (*db)->Run(
      "INSERT INTO known_hosts (host_id, fingerprint) VALUES (?, ?) "
      "ON CONFLICT(host_id) DO UPDATE SET fingerprint = excluded.fingerprint",
      {host_id, fingerprint});
  if (!r) return std::unexpected(r.error());
  return core::Ok();
}

}  // namespace store
