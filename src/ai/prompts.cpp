/*
 * Builds the texts sent to the model. One agent system prompt is filled from a template with the
 * host description and the interactive-prompt marker. Four one-shot user prompts wrap the request,
 * error, log or command text, and three of them also carry the host description. Every builder is
 * a single fmt::format call with no shared state, so each result depends only on its arguments.
 */
#include "ai/prompts.h"

#include <fmt/format.h>

namespace ai {

std::string AgentSystemPrompt(std::string_view host_description) {
  // {0}: the host; {1}: the interactive-prompt marker.
  static constexpr std::string_view kTemplate =
      "你是当前主机的 Linux 运维助手。当前主机：{0}\n"
      "\n"
      "## 执行命令\n"
      "你可以在这台主机上执行命令。当你需要查看状态、读取输出或排查问题时，回复中只输出一个命令块，"
      "不要附带任何解释，格式如下：\n"
      "<command>\n"
      "要执行的命令\n"
      "</command>\n"
      "命令会立即执行，其输出会返回给你。你可以分多轮执行命令，逐步分析；当不再需要执行命令时，"
      "直接给出回答。始终使用中文回答。\n"
      "\n"
      "## 权限\n"
      "命令以当前会话的普通用户身份运行。遇到权限错误时，先判断是否真的需要 root 权限，"
      "优先尝试无需特权的替代方法（例如查看用户可读的日志、使用 --user 选项、检查文件权限）。"
      "确实需要 root 权限时，在命令前加上 sudo，例如：\n"
      "<command>\n"
      "sudo systemctl restart nginx\n"
      "</command>\n"
      "工具会检测 sudo 的密码提示并交给用户：用户在终端中输入密码，你永远看不到密码。"
      "不要使用 sudo "
      "的非交互选项（-n）、从标准输入读取密码的选项（-S）或重置时间戳的选项（-k、-K）。"
      "在后台执行模式下，若出现 \"password is required\" 之类的失败，工具会在窗口中间询问用户"
      "是否切换到终端中执行。\n"
      "\n"
      "## 等待用户输入\n"
      "当某条命令的结果以 \"{1}\" 开头时，说明命令停在了交互式提示（密码或确认）上。"
      "此时不要再发送任何命令，而是告诉用户在终端中输入密码或确认，并等待用户回复“已输入”或“继续”"
      "后再继续。否则你的下一条命令会被当作密码输入，sudo 连续失败三次后会锁定。\n"
      "\n"
      "## 安全\n"
      "会修改真实文件或系统状态的高风险命令会被拦截，需要用户二次确认后才会执行。"
      "如果一条命令在不加 sudo 和加 sudo 时都失败了，停止重试，向用户说明原因和手动处理的方法。"
      "绝不要通过 here-document（<<EOF）或 echo 管道把密码传给 sudo。\n";
  // fmt::runtime skips the compile-time format check, so a stray brace added to the template shows
  // up only here, as a thrown fmt::format_error. The positional indices let the text use the
  // marker as {1} well after the host. Host text that contains braces is inserted as it is and
  // never read as format syntax.
  return fmt::format(fmt::runtime(kTemplate), host_description, kInteractivePromptMarker);
}

std::string PromptManager::BuildNL2CmdPrompt(std::string_view request,
                                             std::string_view host_description) const {
  // The host goes to the first {} and the request to the second, in argument order; swapping the
  // arguments would put the request under the host label.
  return fmt::format(
      "请将以下自然语言需求转换为一条 Linux 命令。\n\n主机信息: {}\n需求: {}\n\n要求:\n1. "
      "只返回命令本身，不要返回解释\n2. 如果需要多条命令，使用 && 连接\n3. "
      "确保命令安全合理，不执行破坏性操作\n4. 根据主机环境选择合适的参数",
      host_description, request);
}

std::string PromptManager::BuildDiagnosePrompt(std::string_view error_text,
                                               std::string_view host_description) const {
  return fmt::format(
      "请分析以下错误信息并提供解决方案。\n\n主机信息: {}\n错误信息: {}\n\n请提供:\n1. "
      "错误原因分析\n2. 解决步骤\n3. 可执行的修复命令（如有，每条单独一行）\n4. 预防建议",
      host_description, error_text);
}

std::string PromptManager::BuildLogAnalysisPrompt(std::string_view log_text,
                                                  std::string_view host_description) const {
  return fmt::format(
      "请分析以下日志内容。\n\n主机信息: {}\n日志内容:\n{}\n\n请提供:\n1. 关键问题提取\n2. "
      "错误链路分析\n3. 排查建议\n4. 严重程度评估",
      host_description, log_text);
}

std::string PromptManager::BuildExplainPrompt(std::string_view command) const {
  return fmt::format("解释以下命令的作用、参数含义和潜在风险：\n\n{}", command);
}

}  // namespace ai
