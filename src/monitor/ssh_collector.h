#pragma once
// Measuring a remote host: one exec channel on the session's SSH connection running one
// script whose output carries a marked section per figure.
#include <memory>
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/error.h"
#include "monitor/snapshot.h"
#include "ssh/ssh_connection.h"

namespace monitor {

// The command sent to the host: sh -c '<nine lines>'.
const std::string& RemoteMetricsCommand();

// The snapshot read from the script's output (stdout and stderr together), stamped now.
MonitorSnapshot ParseRemoteOutput(std::string_view output, const std::string& host_id);

// Output past this many bytes fails the measurement: the script prints a few hundred.
inline constexpr size_t kMaxRemoteOutput = 1 << 20;

// Runs the script on conn under ctx (its deadline bounds the whole exchange). Errors:
// "创建监控采集会话失败: %w", "执行监控采集命令失败: %w". The channel is closed on every
// way out.
core::Result<MonitorSnapshot> MeasureRemote(ssh::SshConnection& conn, const core::Context& ctx,
                                            const std::string& host_id);

}  // namespace monitor
