#pragma once
// Turns the parsed ~/.ssh/config into the store's import: ProxyJump chains resolved into jump
// aliases (a chain "a,b" makes b jump through a), the aliases ordered so each jump host comes
// before the hosts that use it, and every alias that cannot be imported reported with why.
#include <string>
#include <vector>

#include "connection/ssh_config.h"
#include "core/error.h"
#include "store/ssh_import.h"

namespace bindings {

struct SshImportPlan {
  std::vector<store::SshImportHost> hosts;  // jump hosts first
  std::vector<store::SshImportNote> skipped;
  std::vector<store::SshImportNote> notes;
};

// default_user fills the user of aliases that set none (as ssh uses the local account).
SshImportPlan PlanSshImport(const connection::ssh_config::Config& cfg,
                            const std::string& default_user);

// Reads path (empty: home/.ssh/config) from disk with the parser's bounds, plans and imports.
core::Result<store::SshImportResult> ImportSshConfig(const std::string& path,
                                                     const std::string& home,
                                                     const std::string& default_user);

}  // namespace bindings
