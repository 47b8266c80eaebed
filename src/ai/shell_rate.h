#pragma once
// The rating of a command as the shell will run it: the text is read by the shell reader
// (shell_parse.h), every simple command in it (nested ones included) is unwrapped through the
// programs that run other programs (sudo, env, xargs, find -exec, sh -c '…', ssh host '…', …)
// and rated by its program, verb and flags from a table kept as data, and by the paths it
// writes, reads or touches. What the reading cannot see through (a command word made by
// substitution, eval, code given to an interpreter inline or on standard input, a parse
// failure) rates at least "high". Depends on the C++ standard library only.
#include <string>
#include <string_view>

#include "ai/risk.h"

namespace ai {

struct ShellRating {
  RiskLevel level = RiskLevel::kSafe;
  std::string reason;
  // The text as the reader read it; set when a command word was spelled so that the
  // reading differs from the text (r''m, $'\162\155', {rm,-rf,x}).
  std::string normalized;
};

inline constexpr std::string_view kParseFailureReason = "无法解析，按高风险处理";

ShellRating RateShellCommand(std::string_view text);

}  // namespace ai
