#pragma once
// How a port forward reaches its saved host: the same credentials, host-key trust and jump
// hosts as a terminal tab, on a connection of the forward's own.
#include <memory>

#include "connection/providers.h"
#include "forward/manager.h"

namespace app {

class dbForwardDialer final : public forward::HostDialer {
 public:
  dbForwardDialer(std::shared_ptr<connection::CredentialProvider> creds,
                  std::shared_ptr<connection::FingerprintStore> fps,
                  std::shared_ptr<connection::HostProvider> hosts)
      : creds_(std::move(creds)), fps_(std::move(fps)), hosts_(std::move(hosts)) {}
  // "主机不存在: <id>" for a deleted host, "不是 SSH 主机" for a local one, then DialHost's errors.
  core::Result<std::shared_ptr<ssh::SshConnection>> Dial(const core::Context& ctx,
                                                         const std::string& host_id) override;

 private:
  std::shared_ptr<connection::CredentialProvider> creds_;
  std::shared_ptr<connection::FingerprintStore> fps_;
  std::shared_ptr<connection::HostProvider> hosts_;
};

}  // namespace app
