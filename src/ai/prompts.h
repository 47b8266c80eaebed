#pragma once
// The texts the assistant sends: the agent's system prompt that teaches the command-block
// markup, the fixed system prompts of the one-shot tasks and their user-prompt templates.
#include <string>
#include <string_view>

namespace ai {

// Put before the output of a command that stopped at an interactive prompt; the agent's
// system prompt names the same text, so the model knows to wait for the user.
inline constexpr std::string_view kInteractivePromptMarker =
    "[已检测到交互式 prompt，请在终端中输入密码或确认后再让我继续]";

// The agent's system prompt for the host described by host_description.
std::string AgentSystemPrompt(std::string_view host_description);

inline constexpr std::string_view kNl2CmdSystemPrompt =
    "You are a Linux system administration expert. Generate the most appropriate command for "
    "the user's request. Return ONLY the command, no explanation.";
inline constexpr std::string_view kDiagnoseSystemPrompt =
    "You are a Linux troubleshooting expert. Analyze the error and provide a solution.";
inline constexpr std::string_view kExplainSystemPrompt =
    "You are a Linux command expert. Explain commands clearly and concisely in Chinese.";
inline constexpr std::string_view kLogAnalysisSystemPrompt =
    "You are a senior SRE analyzing log files for root causes.";

// Stateless builders of the one-shot tasks' user prompts.
class PromptManager {
 public:
  std::string BuildNL2CmdPrompt(std::string_view request, std::string_view host_description) const;
  std::string BuildDiagnosePrompt(std::string_view error_text,
                                  std::string_view host_description) const;
  std::string BuildLogAnalysisPrompt(std::string_view log_text,
                                     std::string_view host_description) const;
  std::string BuildExplainPrompt(std::string_view command) const;
};

}  // namespace ai
