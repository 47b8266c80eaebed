#pragma once
// Risk rating of a shell command line: "safe", "low", "high" or "critical" with a short reason.
// The rating is the highest of three readings:
//  - the pattern table over the text as written (quoted words and comments count too);
//  - the same table over the text as the shell would read its words: quotes and backslashes
//    dropped, ${IFS}/$IFS read as a blank, runs of blanks collapsed (so r''m, \rm and
//    rm${IFS}-rf read as rm);
//  - forms whose effect no pattern can see (text piped into a shell or interpreter, eval,
//    sh -c with a substituted command, inline interpreter code, decoded data piped onward,
//    a command word made by substitution), which rate at least "high" with their own reason.
// The tables are compiled once (ai::CompilePatterns, or on first use) and never change; every
// function here may be called from any number of threads at once.
#include <string>
#include <string_view>

namespace ai {

enum class RiskLevel : int { kSafe = 0, kLow = 1, kHigh = 2, kCritical = 3 };

// "safe", "low", "high", "critical"; any other value is "unknown".
std::string_view RiskLevelName(int level);
inline std::string_view RiskLevelName(RiskLevel level) {
  return RiskLevelName(static_cast<int>(level));
}

struct RiskResult {
  RiskLevel level = RiskLevel::kSafe;
  std::string reason;      // empty when safe
  std::string normalized;  // the command as the rating read it, when that differs from the text
};

// The refusal of a command from a model or an agent that carries a control character: typed
// into a terminal the line editor acts on it, so the line that runs is not the one rated.
inline constexpr std::string_view kControlCharsRefusal = "命令包含控制字符";

// True when command holds a C0 control character other than tab and line feed, or DEL.
bool HasControlChars(std::string_view command);

// The rating of one command line or block. High and critical need the user's consent.
RiskResult ClassifyCommand(std::string_view command);

// Velmora's own data directory (its database holds the agent policy and the vault's check
// values): any command that touches it rates critical. The app sets it once at start-up,
// before the first rating; later calls replace it.
void SetProtectedDataDir(std::string_view path);

// What the shell reads as the words of command (see above); exposed for tests.
std::string NormalizeCommand(std::string_view command);

}  // namespace ai
