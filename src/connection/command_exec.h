#pragma once
// Running commands in sessions on a caller's behalf (the AI assistant, outside agents): the
// records and limits shared by Manager::ExecuteCommand (in the background: an exec channel of
// the session's SSH connection, or /bin/sh -c for the local machine) and
// Manager::ExecuteCommandInPTY (typed into the visible terminal).
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace connection {

// Who types into a session. While an outside agent's command holds a session (it is locked),
// the user's keys and the assistant's visible runs are held back; the agent's own keys pass.
enum class InputSource { kUser, kAgent };
// What became of a write: it went to the terminal, or it was held back by an agent's lock.
enum class InputOutcome { kWritten, kHeldByAgent };
// The refusal of a visible run of the user's side while an agent's command holds the session.
inline constexpr std::string_view kHeldByAgentText =
    "终端正被外部 AI 代理的命令占用，请等待其结束（或在终端上强制接管）后再试";

// What a run produced. The output is kept also when the run failed.
struct ExecResult {
  std::string output;
  // Visible runs only: an interactive prompt (a password, a yes/no question) appeared and
  // waits for the user in the terminal.
  bool prompt_detected = false;
  std::optional<core::Error> error;
};

// A command longer than this is refused (an exec request that large would be refused by the
// server, and a shell argument that large by the kernel).
inline constexpr size_t kMaxCommandBytes = 64 * 1024;
// Background output past this is not collected: the command is stopped there and the run
// fails with the output so far, cut on a character boundary.
inline constexpr size_t kMaxExecOutput = 4 * 1024 * 1024;

// Clock of a visible run: poll the session's output every `poll`; once output has arrived, a
// silence of `quiet` ends the run (`prompt_quiet` while a detected prompt has had no answer);
// `limit` bounds the run, moved to `prompt_limit` from the moment a prompt is detected.
struct PtyExecTiming {
  std::chrono::milliseconds poll{80};
  std::chrono::milliseconds quiet{1500};
  std::chrono::milliseconds prompt_quiet{30'000};
  std::chrono::milliseconds limit{30'000};
  std::chrono::milliseconds prompt_limit{300'000};
};

// Refuses an empty command, a NUL byte (the command would be cut there) and one longer than
// kMaxCommandBytes, with a clear text.
core::Status CheckCommandText(std::string_view command);

// True when text shows a password/passphrase prompt or a yes/no question (the raw terminal
// output, escape sequences included).
bool LooksLikePrompt(std::string_view text);

// A duration as the time-out message prints it: "30s", "1.5s", "800ms".
std::string DurationText(std::chrono::milliseconds d);

}  // namespace connection
