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

// The snapshot read from the script's standard output, stamped now. Standard error is never
// part of it: a missing tool's complaint would land in the section that comes last.
MonitorSnapshot ParseRemoteOutput(std::string_view output, const std::string& host_id);

// Output past this many bytes fails the measurement: the script prints a few hundred.
inline constexpr size_t kMaxRemoteOutput = 1 << 20;

// Runs the script (command: RemoteMetricsCommand(), or the same with something before it) on
// conn under ctx (its deadline bounds the whole exchange). Errors: "创建监控采集会话失败: %w",
// "执行监控采集命令失败: %w". The channel is closed on every way out.
core::Result<MonitorSnapshot> MeasureRemote(ssh::SshConnection& conn, const core::Context& ctx,
                                            const std::string& host_id);
core::Result<MonitorSnapshot> MeasureRemote(ssh::SshConnection& conn, const core::Context& ctx,
                                            const std::string& host_id, const std::string& command);

}  // namespace monitor
