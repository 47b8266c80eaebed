/*
 * Backs the page's host tree and host form. Reads, deletes and drag-and-drop moves pass straight
 * to the store repositories, while adding and editing share one save path. That path trims and
 * normalizes the form into a host row, checks it and stores the row. Only then does it encrypt any
 * password, private key and passphrase with the vault's sealer and store them as the host's
 * credential. The bound save calls wipe the form's plaintext secrets once the save returns,
 * whatever its outcome, and a host delete is reported to the callback only after the store
 * succeeded.
 */
#include "bindings/host_bind.h"

#include <fmt/format.h>

#include <cstdlib>
#include <nlohmann/json.hpp>

#include "bindings/ssh_config_import.h"
#include "core/paths.h"
#include "core/secret.h"
#include "core/uuid.h"
#include "store/credential_repo.h"
#include "store/group_repo.h"
#include "store/host_repo.h"

namespace bindings {

namespace {

// Strips leading and trailing ASCII whitespace only. For example "  web 1 \n" gives "web 1", and a
// string of nothing but whitespace gives the empty string.
std::string Trim(const std::string& s) {
  constexpr const char* kSpace = " \t\n\r\v\f";
  size_t b = s.find_first_not_of(kSpace);
  if (b == std::string::npos) return "";
  size_t e = s.find_last_not_of(kSpace);
  return s.substr(b, e - b + 1);
}

// Characters of UTF-8 text (bytes that do not continue a sequence).
size_t Chars(const std::string& s) {
  size_t n = 0;
  // Counts each byte whose top two bits are not 10, that is, each byte that starts a character. So
  // "主机" is six bytes but two characters, and the name limit is in characters, not bytes.
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

// The checks the form makes, repeated here for callers that are not the form.
core::Status CheckHost(const store::Host& h) {
  if (h.name.empty()) return core::Fail("请输入主机名称");
  if (Chars(h.name) > HostBind::kMaxNameChars) {
    return core::Fail(fmt::format("主机名称过长（最多 {} 个字符）", HostBind::kMaxNameChars));
  }
  // Local hosts are exempt because upsertHost sets their port to 0. A remote port of 0 has already
  // become 22 by then, so only out-of-range values that were typed reach this refusal.
  if (h.type != store::kHostTypeLocal && (h.port < 1 || h.port > 65535)) {
    return core::Fail("端口范围 1-65535");
  }
  if (h.identity_file.size() > HostBind::kMaxIdentityFileBytes) {
    return core::Fail(
        fmt::format("私钥文件路径过长（最多 {} 字节）", HostBind::kMaxIdentityFileBytes));
  }
  // The explicit length of 3 keeps the NUL in the set; a view built from the literal alone would
  // stop at its first byte and match nothing.
  if (h.identity_file.find_first_of(std::string_view("\0\n\r", 3)) != std::string::npos) {
    return core::Fail("私钥文件路径含有控制字符");
  }
  return core::Ok();
}

// The form's plaintext secrets, once they are sealed.
void WipeSecrets(store::HostInput& in) {
  core::SecureWipe(in.password);
  core::SecureWipe(in.private_key);
  core::SecureWipe(in.passphrase);
}

}  // namespace

void HostBind::Register(bridge::Registry& r) {
  r.Add("HostBind.AddGroup", [this](store::Group g) { return AddGroup(std::move(g)); });
  // The lambda owns its copy of the form, so the secrets are wiped right after the save returns,
  // on success or failure, before the result goes back to the page.
  r.Add("HostBind.AddHost", [this](store::HostInput in) {
    auto id = AddHost(in);
    WipeSecrets(in);
    return id;
  });
  r.Add("HostBind.DeleteGroup", [this](std::string id) { return DeleteGroup(id); });
  r.Add("HostBind.DeleteHost", [this](std::string id) { return DeleteHost(id); });
  r.Add("HostBind.ImportSshConfig", [this](std::string path) { return ImportSshConfig(path); });
  r.Add("HostBind.JumpDependents", [this](std::string id) { return JumpDependents(id); });
  r.Add("HostBind.ListGroups", [this]() { return ListGroups(); });
  r.Add("HostBind.ListHosts", [this]() { return ListHosts(); });
  r.Add("HostBind.MoveGroup",
        [this](std::string id, std::string parent, std::string target, std::string mode) {
          return MoveGroup(id, parent, target, mode);
        });
  r.Add("HostBind.MoveHost",
        [this](std::string id, std::string group, std::string target, std::string mode) {
          return MoveHost(id, group, target, mode);
        });
  r.Add("HostBind.UpdateGroup", [this](store::Group g) { return UpdateGroup(g); });
  r.Add("HostBind.UpdateHost", [this](store::HostInput in) {
    auto id = UpdateHost(in);
    WipeSecrets(in);
    return id;
  });
}

core::Result<std::vector<store::Host>> HostBind::ListHosts() { return store::ListHosts(); }

core::Result<std::string> HostBind::AddHost(const store::HostInput& in) {
  return upsertHost(in, true);
}

core::Result<std::string> HostBind::UpdateHost(const store::HostInput& in) {
  return upsertHost(in, false);
}

core::Result<std::string> HostBind::upsertHost(const store::HostInput& in, bool add) {
  store::Host h;
  // A missing id gets a fresh UUID on update as well as on add.
  h.id = in.id.empty() ? core::NewUuid() : in.id;
  h.name = Trim(in.name);
  h.type = in.type;
  h.address = Trim(in.address);
  h.port = in.port;
  h.username = Trim(in.username);
  h.auth_type = in.auth_type;
  h.group_id = in.group_id;
  h.jump_host = in.jump_host;
  h.identity_file = Trim(in.identity_file);
  // Agent forwarding is never kept for a local host, whatever the form sent.
  h.forward_agent = in.forward_agent && h.type != store::kHostTypeLocal;
  h.remark = in.remark;
  // Tags are stored as compact JSON text, with invalid UTF-8 replaced instead of throwing. Absent
  // tags store the text null.
  h.tags = in.tags ? nlohmann::json(*in.tags).dump(-1, ' ', false,
                                                   nlohmann::json::error_handler_t::replace)
                   : "null";
  h.ai_policy = in.ai_policy.empty() ? store::kAIPolicyAllowCloud : in.ai_policy;
  // Local hosts get a fixed address, port and user, so nothing typed into those fields for them is
  // stored.
  if (h.type == store::kHostTypeLocal) {
    h.address = "localhost";
    h.port = 0;
    h.username = "local";
  } else if (h.port == 0) {
    h.port = 22;
  }
  // A new host starts at 0; an edited one keeps its stored place (store::UpdateHost).
  h.sort_order = 0;
  // The check runs on the trimmed, normalized row. So a name of only spaces fails as empty, and a
  // local host's port 0 passes.
  if (auto st = CheckHost(h); !st) return core::FailWrap("保存主机失败", st.error());

  auto saved = add ? store::AddHost(h) : store::UpdateHost(h);
  if (!saved) return core::FailWrap("保存主机失败", saved.error());

  // With neither a password nor a private key in the form, no credential is written. This is why a
  // passphrase sent alone never reaches the vault.
  if (in.password.empty() && in.private_key.empty()) return h.id;
  // The agent type keeps no secret of ours: whatever the form still carried is not stored.
  if (h.auth_type == store::kAuthAgent) return h.id;

  // The host row is saved; only the secrets may fail from here on (a locked vault included).
  auto st = vault_.WithKey([&](const vault::Vault::Sealer& s) -> core::Status {
    // Runs with the vault's key. Each secret is encrypted only when the form sent it, and the
    // first encryption error ends the lambda before anything is stored.
    std::string password_enc, key_enc, passphrase_enc;
    if (!in.password.empty()) {
      auto e = s.Encrypt(in.password);
      if (!e) return core::FailWrap("加密密码失败", e.error());
      password_enc = std::move(*e);
    }
    if (!in.private_key.empty()) {
      auto e = s.Encrypt(in.private_key);
      if (!e) return core::FailWrap("加密私钥失败", e.error());
      key_enc = std::move(*e);
      if (!in.passphrase.empty()) {
        auto p = s.Encrypt(in.passphrase);
        if (!p) return core::FailWrap("加密私钥口令失败", p.error());
        passphrase_enc = std::move(*p);
      }
    }
    // A passphrase without a private key is dropped.
    auto saved_creds = store::SaveCredential(h.id, password_enc, key_enc, passphrase_enc);
    if (!saved_creds) return core::FailWrap("保存凭据失败", saved_creds.error());
    return core::Ok();
  });
  // Carries either the vault's own error from WithKey, such as a locked vault, or a failure from
  // inside the lambda. The host row saved above stays in place either way.
  if (!st) return std::unexpected(st.error());
  return h.id;
}

core::Status HostBind::DeleteHost(const std::string& id) {
  auto st = store::DeleteHost(id);
  // The callback fires only when the store deleted the row, so listeners never hear of a delete
  // that failed.
  if (st && on_deleted_) on_deleted_(id);
  return st;
}

core::Result<store::SshImportResult> HostBind::ImportSshConfig(const std::string& path) {
  // The path limit reuses the identity-file byte limit, and any embedded NUL is refused outright.
  if (path.size() > kMaxIdentityFileBytes || path.find('\0') != std::string::npos) {
    return core::Fail("SSH 配置文件路径无效");
  }
  auto home = core::HomeDir();
  if (!home || home->empty()) return core::Fail("找不到用户主目录");
  // ssh logs in as the local account when the file names no user.
  const char* user = std::getenv("USER");
  // USER is preferred, then LOGNAME; with neither set, the importer gets an empty user name.
  if (!user || !*user) user = std::getenv("LOGNAME");
  return bindings::ImportSshConfig(path, *home, user ? user : "");
}

core::Result<std::vector<store::Host>> HostBind::JumpDependents(const std::string& id) {
  auto all = store::ListHosts();
  if (!all) return std::unexpected(all.error());
  std::vector<store::Host> out;
  for (auto& h : *all) {
    // An empty id matches nothing, and a host naming itself as its own jump host is left out, so
    // only other hosts are listed.
    if (!id.empty() && h.jump_host == id && h.id != id) out.push_back(std::move(h));
  }
  return out;
}

core::Result<std::vector<store::Group>> HostBind::ListGroups() { return store::ListGroups(); }

core::Result<std::string> HostBind::AddGroup(store::Group group) {
  // Answers group.id as it stands after store::AddGroup returns.
  if (auto st = store::AddGroup(group); !st) return std::unexpected(st.error());
  return group.id;
}

core::Status HostBind::UpdateGroup(const store::Group& group) { return store::UpdateGroup(group); }

core::Status HostBind::DeleteGroup(const std::string& id) { return store::DeleteGroup(id); }

core::Status HostBind::MoveHost(const std::string& id, const std::string& target_group_id,
                                const std::string& target_host_id, const std::string& mode) {
  return store::MoveHost(id, target_group_id, target_host_id, mode);
}

core::Status HostBind::MoveGroup(const std::string& id, const std::string& target_parent_id,
                                 const std::string& target_group_id, const std::string& mode) {
  return store::MoveGroup(id, target_parent_id, target_group_id, mode);
}

}  // namespace bindings
