/*
 * Re-encrypts every stored secret and replaces the master verifier and salt inside one transaction
 * on the shared handle. Credential rows, then AI config keys, are read in full, passed field by
 * field through fn and written back. The two settings follow, and Commit runs last, so any earlier
 * return leaves the transaction uncommitted.
 */
#include "store/rekey.h"

#include <vector>

#include "store/database.h"
#include "store/settings_repo.h"

namespace store {

core::Status RekeyVault(const std::string& verifier, const std::string& salt,
                        const ReencryptFn& fn) {
  auto db = Handle();
  if (!db) return std::unexpected(db.error());
  auto tx = (*db)->Begin();
  if (!tx) return std::unexpected(tx.error());

  struct Cred {
    std::string host_id, password, private_key, passphrase;
  };
  std::vector<Cred> creds;
  // Rows are gathered in full before any UPDATE, so no write runs while this read is still
  // stepping.
  auto s = (*tx)->Query(
      "SELECT id, host_id, password_enc, private_key_enc, passphrase_enc, updated_at "
      "FROM credentials",
      {}, [&](const Row& r) {
        creds.push_back({r.Text(1), r.Text(2), r.Text(3), r.Text(4)});
        return core::Ok();
      });
  if (!s) return s;
  for (auto& c : creds) {
    // Each of the three envelopes goes through fn, empty ones included, and the first failure
    // aborts the whole rekey.
    for (std::string* field : {&c.password, &c.private_key, &c.passphrase}) {
      auto next = fn(*field);
      if (!next) return std::unexpected(next.error());
      *field = std::move(*next);
    }
    auto r = (*tx)->Run(
        "UPDATE credentials SET password_enc = ?, private_key_enc = ?, passphrase_enc = ? "
        "WHERE host_id = ?",
        {c.password, c.private_key, c.passphrase, c.host_id});
    if (!r) return std::unexpected(r.error());
  }

  std::vector<std::pair<std::string, std::string>> keys;
  s = (*tx)->Query("SELECT id, api_key_enc FROM ai_configs", {}, [&](const Row& r) {
    keys.emplace_back(r.Text(0), r.Text(1));
    return core::Ok();
  });
  if (!s) return s;
  for (auto& [id, enc] : keys) {
    auto next = fn(enc);
    if (!next) return std::unexpected(next.error());
    auto r = (*tx)->Run("UPDATE ai_configs SET api_key_enc = ? WHERE id = ?", {*next, id});
    if (!r) return std::unexpected(r.error());
  }

  // The verifier and salt go through the transaction's connection, so they commit together with
  // the re-encrypted secrets.
  if (auto w = SetSetting(**tx, "master_hash", verifier); !w) return w;
  if (auto w = SetSetting(**tx, "master_salt", salt); !w) return w;
  return tx->Commit();
}

}  // namespace store
