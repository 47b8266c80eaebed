#pragma once
// HostBind: the saved hosts and their groups for the page's host tree and host form: listing,
// saving (with the host's secrets, encrypted through the vault), deleting and moving by drag
// and drop.
#include <functional>
#include <string>
#include <vector>

#include "bridge/registry.h"
#include "core/error.h"
#include "store/host.h"
#include "store/ssh_import.h"
#include "vault/vault.h"

namespace bindings {

class HostBind {
 public:
  // Names longer than this many characters are refused.
  static constexpr size_t kMaxNameChars = 255;
  static constexpr size_t kMaxIdentityFileBytes = 4096;

  // v is the process-wide vault; it must outlive this service.
  explicit HostBind(vault::Vault& v) : vault_(v) {}

  core::Result<std::vector<store::Host>> ListHosts();
  // Both save the host row first, then its secrets when the form carries a password or a
  // private key. With the vault locked the row stays saved and the vault's locked error is
  // returned. Empty secret fields keep the stored secrets. An edit keeps the host's place in
  // the tree (MoveHost moves); the bound calls wipe the form's secrets afterwards.
  core::Result<std::string> AddHost(const store::HostInput& in);
  core::Result<std::string> UpdateHost(const store::HostInput& in);
  core::Status DeleteHost(const std::string& id);
  // The saved hosts that connect through host id (their jump host): deleting id breaks
  // them, so the page names them before it deletes.
  core::Result<std::vector<store::Host>> JumpDependents(const std::string& id);

  core::Result<std::vector<store::Group>> ListGroups();
  core::Result<std::string> AddGroup(store::Group group);
  // Renames or re-parents a group; its place among its siblings is kept (the record's
  // sortOrder is not used: MoveGroup moves).
  core::Status UpdateGroup(const store::Group& group);
  core::Status DeleteGroup(const std::string& id);

  // Drop modes "root" (or empty), "inside", "before", "after".
  core::Status MoveHost(const std::string& id, const std::string& target_group_id,
                        const std::string& target_host_id, const std::string& mode);
  core::Status MoveGroup(const std::string& id, const std::string& target_parent_id,
                         const std::string& target_group_id, const std::string& mode);

  // Imports the aliases of the user's OpenSSH client configuration at path (empty:
  // ~/.ssh/config) into the group "ssh_config"; a second import updates only what the file
  // sets. Counts, the aliases skipped with why, and the options left out.
  core::Result<store::SshImportResult> ImportSshConfig(const std::string& path);

  // Registers "HostBind.<Operation>" for every operation above.
  void Register(bridge::Registry& r);

  // Told of each host DeleteHost removed (its running forwards stop), after the commit.
  void SetOnHostDeleted(std::function<void(const std::string& id)> fn) {
    on_deleted_ = std::move(fn);
  }

 private:
  core::Result<std::string> upsertHost(const store::HostInput& in, bool add);

  vault::Vault& vault_;
  std::function<void(const std::string&)> on_deleted_;
};

}  // namespace bindings
