/*
 * Opens a port forward's own SSH connection from a saved host id, refusing deleted or non-SSH
 * hosts before handing the record to DialHost.
 */
#include "app/forward_dialer.h"

#include <fmt/format.h>

#include "connection/ssh_client.h"

namespace app {

core::Result<std::shared_ptr<ssh::SshConnection>> dbForwardDialer::Dial(
    const core::Context& ctx, const std::string& host_id) {
  auto host = hosts_->GetHost(host_id);
  // A missing host id comes back as an empty result, and the id is put into the error so the page
  // can show which forward lost its host.
  if (!host) return core::Fail(fmt::format("主机不存在: {}", host_id));
  if (host->type != store::kHostTypeSSH) return core::Fail("不是 SSH 主机");
  return connection::DialHost(ctx, *host, *creds_, *fps_, *hosts_);
}

}  // namespace app
