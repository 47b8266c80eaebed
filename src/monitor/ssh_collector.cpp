/*
 * Measures a remote host over SSH. MeasureRemote opens one channel on the connection and runs the
 * script from RemoteMetricsCommand. It reads standard output and then standard error to their
 * ends, checks the exit status, and hands the output to ParseRemoteOutput. Failures are wrapped
 * with the step that failed, and a context that ended by its deadline is reported as a timeout
 * instead of the underlying error.
 */
#include "monitor/ssh_collector.h"

#include <fmt/format.h>

#include "core/context_errors.h"
#include "monitor/parsers.h"

namespace monitor {

const std::string& RemoteMetricsCommand() {
  // Built once on first use; a function-local static is initialised only once even with concurrent
  // callers. The pause between the two /proc/stat reads gives the CPU counters an interval to
  // differ over. When df -B1 fails, awk rescales the df -k line to bytes; its $ signs are escaped
  // so the shell leaves them alone.
  static const std::string cmd =
      "sh -c '\n"
      "echo ===CPU1===; cat /proc/stat | head -1\n"
      "sleep 0.2\n"
      "echo ===CPU2===; cat /proc/stat | head -1\n"
      "echo ===MEM===; free -b\n"
      "echo ===DISK===; df -B1 / 2>/dev/null || df -k / | awk \"{print \\$2*1024, \\$3*1024, "
      "\\$4*1024}\"\n"
      "echo ===LOAD===; cat /proc/loadavg\n"
      "echo ===CORES===; nproc\n"
      "echo ===CONN===; (ss -tun 2>/dev/null || netstat -tun 2>/dev/null) | wc -l\n"
      "echo ===PROC===; ps -e | wc -l\n"
      "'";
  return cmd;
}

MonitorSnapshot ParseRemoteOutput(std::string_view output, const std::string& host_id) {
  Sections s = SplitSections(output);
  MonitorSnapshot snap;
  snap.host_id = host_id;
  // A missing section reads as empty and so yields zeros for its figures.
  snap.cpu.usage =
      CpuUsage(ParseProcStatLine(Section(s, "CPU1")), ParseProcStatLine(Section(s, "CPU2")));
  snap.cpu.cores = ParseCount(Section(s, "CORES"));
  LoadAvg load = ParseLoadAvg(Section(s, "LOAD"));
  snap.cpu.load1 = load.load1;
  snap.cpu.load5 = load.load5;
  snap.cpu.load15 = load.load15;
  UsedTotal mem = ParseFree(Section(s, "MEM"));
  snap.memory = {mem.total, mem.used, Percent(mem.used, mem.total)};
  UsedTotal disk = ParseDiskLine(Section(s, "DISK"));
  snap.disk = {disk.total, disk.used, Percent(disk.used, disk.total)};
  snap.network.connections = ParseCount(Section(s, "CONN"));
  snap.process_count = ParseCount(Section(s, "PROC"));
  snap.timestamp = core::Now();
  return snap;
}

namespace {

constexpr const char* kRunFailed = "执行监控采集命令失败";

// A deadline that passed reads better than the context's own words.
core::Error RunError(const core::Context& ctx, core::Error cause) {
  // Only a deadline gets its own message; a cancellation or any other failure keeps its cause.
  if (ctx.Done() && core::Is(ctx.Err(), core::ErrDeadlineExceeded())) {
    return core::Wrap(kRunFailed, core::Error("远程主机未在时限内返回监控数据"));
  }
  return core::Wrap(kRunFailed, std::move(cause));
}

// Reads one stream of ch to its end into out, within the output bound.
core::Status Drain(ssh::SshChannel& ch, bool stderr_stream, std::string& out,
                   const core::Context& ctx) {
  char buf[16384];
  while (true) {
    // A read of zero bytes marks the end of the stream.
    auto n = stderr_stream ? ch.ReadStderr(buf, sizeof buf, &ctx) : ch.Read(buf, sizeof buf, &ctx);
    if (!n) return core::Fail(n.error());
    if (*n == 0) return core::Ok();
    // The check comes before appending, so out never grows past kMaxRemoteOutput: with 10 bytes
    // short of the bound already held, a 16-byte read fails.
    if (out.size() + *n > kMaxRemoteOutput) {
      return core::Fail(fmt::format("输出超过 {} 字节", kMaxRemoteOutput));
    }
    out.append(buf, *n);
  }
}

}  // namespace

core::Result<MonitorSnapshot> MeasureRemote(ssh::SshConnection& conn, const core::Context& ctx,
                                            const std::string& host_id) {
  return MeasureRemote(conn, ctx, host_id, RemoteMetricsCommand());
}

core::Result<MonitorSnapshot> MeasureRemote(ssh::SshConnection& conn, const core::Context& ctx,
                                            const std::string& host_id,
                                            const std::string& command) {
  auto opened = conn.OpenSession(&ctx);
  if (!opened) {
    if (ctx.Done() && core::Is(ctx.Err(), core::ErrDeadlineExceeded())) {
      return core::FailWrap("创建监控采集会话失败", core::Error("远程主机未在时限内响应"));
    }
    return core::FailWrap("创建监控采集会话失败", opened.error());
  }
  std::shared_ptr<ssh::SshChannel> ch = *opened;
  // Closes the channel when the function leaves by any return below, including after parsing.
  struct Closer {
    ssh::SshChannel& c;
    ~Closer() { c.Close(); }
  } closer{*ch};
  if (auto st = ch->RequestExec(command); !st) {
    return core::Fail(RunError(ctx, st.error()));
  }
  std::string out, errors;
  // stdout ends at the remote end of file; stderr only when the channel has closed, by which
  // time the exit status has arrived. Standard error is read (so the channel can finish)
  // and set aside.
  if (auto st = Drain(*ch, false, out, ctx); !st) return core::Fail(RunError(ctx, st.error()));
  if (auto st = Drain(*ch, true, errors, ctx); !st) return core::Fail(RunError(ctx, st.error()));
  auto status = ch->ExitStatus();
  // A channel that ended without an exit status counts as a failure even when its output looks
  // complete.
  if (!status) return core::FailWrap(kRunFailed, core::Error("远程命令结束时没有退出码"));
  if (*status != 0) {
    return core::FailWrap(kRunFailed,
                          core::Error(fmt::format("Process exited with status {}", *status)));
  }
  // Only a zero exit status reaches parsing.
  return ParseRemoteOutput(out, host_id);
}

}  // namespace monitor
