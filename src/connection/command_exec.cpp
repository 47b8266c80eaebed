// Manager::ExecuteCommand, ExecuteCommandInPTY and RunLocalCommand, with their helpers.
#include "connection/command_exec.h"

#include <fmt/format.h>
#include <re2/re2.h>
#include <string.h>

#include "connection/session_manager.h"
#include "connection/strip_ansi.h"
#include "core/json_bounded.h"
#include "platform/process.h"

namespace connection {
namespace {

using Clock = std::chrono::steady_clock;

// Failed results still carry the output gathered so far and the prompt flag, so callers can show
// partial output next to the error.
ExecResult Failed(core::Error err, std::string output = {}, bool prompt = false) {
  ExecResult r;
  r.output = std::move(output);
  r.prompt_detected = prompt;
  r.error = std::move(err);
  return r;
}

const RE2& PromptPattern() {
  // Multiline and case-insensitive: a password or passphrase label whose colon ends its line, or
  // any yes/no marker anywhere. [^\n.]* stops at a period, so "Password: " matches but "password
  // reset done. Next:" does not.
  static const RE2 re(
      R"((?im)(password|passphrase)[^\n.]*:\s*$|continue\?\s*\[y/n\]|\(y/n\)|\[y/n\]|\(yes/no\))");
  return re;
}

std::string OutputLimitText() {
  return fmt::format("输出超过 {} 字节，已停止读取", kMaxExecOutput);
}

}  // namespace

core::Status CheckCommandText(std::string_view command) {
  if (command.find_first_not_of(" \t\r\n") == std::string_view::npos) {
    return core::Fail("命令为空");
  }
  if (command.find('\0') != std::string_view::npos) return core::Fail("命令包含 NUL 字节，已拒绝");
  if (command.size() > kMaxCommandBytes) {
    return core::Fail(
        fmt::format("命令过长: {} 字节，上限 {} 字节", command.size(), kMaxCommandBytes));
  }
  return core::Ok();
}

bool LooksLikePrompt(std::string_view text) {
  return RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), PromptPattern());
}

std::string DurationText(std::chrono::milliseconds d) {
  auto ms = d.count();
  if (ms < 1000) return fmt::format("{}ms", ms);
  if (ms % 1000 == 0) return fmt::format("{}s", ms / 1000);
  // ms is not a whole second here, so at least one nonzero decimal survives the trimming: 1500
  // formats as 1.500 and becomes 1.5s; 800 gave 800ms and 30000 gave 30s above.
  std::string s = fmt::format("{:.3f}", static_cast<double>(ms) / 1000.0);
  while (s.back() == '0') s.pop_back();
  return s + "s";
}

ExecResult Manager::RunLocalCommand(const core::Context& ctx, const std::string& command) {
  constexpr const char* kFailed = "本地命令执行失败";
  if (auto s = CheckCommandText(command); !s) return Failed(core::Wrap(kFailed, s.error()));
  // A few bytes past the limit show whether the last character there is whole.
  auto run = platform::RunProcess(ctx, {"/bin/sh", "-c", command}, kMaxExecOutput + 4);
  if (!run) return Failed(core::Wrap(kFailed, run.error()));
  // The size check comes first, so an over-long run reports the limit rather than its cancellation
  // or exit status; Utf8CutPrefix keeps only whole characters.
  if (run->truncated || run->output.size() > kMaxExecOutput) {
    return Failed(core::Wrap(kFailed, core::Error(OutputLimitText() + "，命令已终止")),
                  std::string(core::Utf8CutPrefix(run->output, kMaxExecOutput)));
  }
  // Checked before the signal and the exit code, so a run whose context ended reports ctx's error.
  if (run->cancelled) return Failed(core::Wrap(kFailed, ctx.Err()), std::move(run->output));
  if (run->term_signal != 0) {
    return Failed(
        core::Wrap(kFailed, core::Error(fmt::format("signal: {}", strsignal(run->term_signal)))),
        std::move(run->output));
  }
  if (run->exit_code != 0) {
    return Failed(core::Wrap(kFailed, core::Error(fmt::format("exit status {}", run->exit_code))),
                  std::move(run->output));
  }
  ExecResult ok;
  ok.output = std::move(run->output);
  return ok;
}

ExecResult Manager::ExecuteCommand(const core::Context& ctx, const std::string& host_id,
                                   const std::string& session_id, const std::string& command) {
  // An empty host id or "local" runs on this machine; session_id is then unused.
  if (host_id.empty() || host_id == "local") return RunLocalCommand(ctx, command);
  constexpr const char* kFailed = "命令执行失败";
  if (auto s = CheckCommandText(command); !s) return Failed(core::Wrap(kFailed, s.error()));

  std::shared_ptr<SshClient> client;
  {
    std::shared_lock lk(mu_);
    if (!session_id.empty()) {
      if (auto it = ssh_clients_.find(session_id); it != ssh_clients_.end()) client = it->second;
    }
    // When session_id is empty or unknown, the first session of this host that has an SSH client
    // is used, in map order; the loop stops once client is set.
    for (auto it = sessions_.begin(); !client && it != sessions_.end(); ++it) {
      if (it->second->s.host.id != host_id) continue;
      if (auto c = ssh_clients_.find(it->first); c != ssh_clients_.end()) client = c->second;
    }
  }
  auto conn = client ? client->Connection() : nullptr;
  if (!conn) return Failed(core::Error("主机没有活跃的 SSH 连接，请先在终端中建立连接"));

  auto ch = conn->OpenSession(&ctx);
  if (!ch) return Failed(core::Wrap("创建命令会话失败", ch.error()));
  auto& channel = **ch;
  if (auto s = channel.RequestExec(command); !s) {
    channel.Close();
    return Failed(core::Wrap("创建命令会话失败", s.error()));
  }
  (void)channel.SendEof();  // the command reads an empty standard input

  std::string out;
  char buf[32768];
  // ReadAny returning 0 ends the stream; a read error closes the channel and keeps the output read
  // so far.
  while (true) {
    int stream = 0;
    auto n = channel.ReadAny(buf, sizeof buf, &stream, &ctx);
    if (!n) {
      channel.Close();
      return Failed(core::Wrap(kFailed, n.error()), std::move(out));
    }
    if (*n == 0) break;
    // The chunk that crosses the limit is appended whole and then cut back, e.g. 100 bytes below 4
    // MiB plus a 32 KiB chunk fails here with exactly kMaxExecOutput bytes or fewer.
    if (out.size() + *n > kMaxExecOutput) {
      out.append(buf, *n);
      channel.Close();
      return Failed(core::Wrap(kFailed, core::Error(OutputLimitText())),
                    std::string(core::Utf8CutPrefix(out, kMaxExecOutput)));
    }
    out.append(buf, *n);
  }
  auto status = channel.ExitStatus();
  if (!status) {
    return Failed(core::Wrap(kFailed, core::Error("远程命令结束时没有退出状态（可能被信号终止）")),
                  std::move(out));
  }
  if (*status != 0) {
    return Failed(
        core::Wrap(kFailed, core::Error(fmt::format("Process exited with status {}", *status))),
        std::move(out));
  }
  ExecResult ok;
  ok.output = std::move(out);
  return ok;
}

void Manager::SetPtyExecTiming(const PtyExecTiming& timing) {
  std::unique_lock lk(mu_);
  pty_timing_ = timing;
}

ExecResult Manager::ExecuteCommandInPTY(const core::Context& ctx, const std::string& /*host_id*/,
                                        const std::string& session_id, const std::string& command,
                                        InputSource from) {
  if (session_id.empty()) return Failed(core::Error("PTY 模式必须有打开的终端会话"));
  if (auto s = CheckCommandText(command); !s) return Failed(s.error());
  std::shared_ptr<Entry> e;
  PtyExecTiming t;
  {
    std::shared_lock lk(mu_);
    if (auto it = sessions_.find(session_id); it != sessions_.end()) e = it->second;
    t = pty_timing_;
  }
  if (!e) return Failed(core::Error("会话不存在或已断开"));

  // Positions are counted in bytes ever appended, so they stay right once the buffer is full
  // and drops its oldest bytes.
  const uint64_t mark = e->buffer->Total();
  {
    // The command and its carriage return are written while holding input_mu, so no other writer
    // holding input_mu can interleave; e->s.locked is read under mu_.
    std::lock_guard in(e->input_mu);
    bool locked;
    {
      std::shared_lock lk(mu_);
      locked = e->s.locked;
    }
    if (locked && from == InputSource::kUser) {
      return Failed(core::Error(std::string(kHeldByAgentText)));
    }
    if (auto w = e->s.terminal->Write(command + "\r"); !w) {
      return Failed(core::Wrap("写入 PTY 失败", w.error()));
    }
  }
  auto last_change = Clock::now();
  uint64_t last_seen = mark;
  auto deadline = last_change + t.limit;
  bool prompt = false;
  bool answered = false;  // output followed the prompt
  std::string fresh;
  while (true) {
    // A true result from WaitFor is treated as ctx having ended, and the run fails with everything
    // since mark, stripped of escape sequences.
    if (ctx.WaitFor(t.poll)) {
      return Failed(ctx.Err(), stripAnsi(e->buffer->Since(mark)), prompt);
    }
    auto copy = e->buffer->After(mark);
    fresh = std::move(copy.data);
    auto now = Clock::now();
    // The deadline is checked before the silence test, so a run still printing at limit times out
    // carrying its latest output.
    if (now > deadline) break;
    if (copy.total == last_seen) {
      auto quiet = prompt && !answered ? t.prompt_quiet : t.quiet;
      // Polling goes on while the silence is shorter than the quiet time, or while nothing has
      // arrived since mark. With the defaults, output that stops at 2.0 s ends the run at the
      // first poll from 3.5 s on; an unanswered prompt needs 30 s of silence.
      if (now - last_change < quiet || copy.total == mark) continue;
      ExecResult r;
      r.output = stripAnsi(fresh);
      r.prompt_detected = prompt;
      return r;
    }
    last_change = now;
    // Only the first detected prompt moves the deadline, to prompt_limit from now; any later
    // output counts as its answer, and the shorter quiet time applies again.
    if (!prompt) {
      if (LooksLikePrompt(fresh)) {
        prompt = true;
        deadline = now + t.prompt_limit;
      }
    } else {
      answered = true;
    }
    last_seen = copy.total;
  }
  return Failed(core::Error(fmt::format("PTY 等待输出超时（{}）——可能命令持续输出（top/tail -f）",
                                        DurationText(t.limit))),
                stripAnsi(fresh), prompt);
}

}  // namespace connection
