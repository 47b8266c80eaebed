// The shell reader and the command rating (ai::shell::Parse, ai::RateShellCommand).
// Properties: every word's mask is as long as its value and holds only u/q/x; a reading that
// failed says why and rates at least "high"; any level above "safe" has a reason; rating
// the same text twice gives the same result; a reading shown to the user is only set for a
// text that reads differently.
#include <string>

#include "ai/shell_parse.h"
#include "ai/shell_rate.h"
#include "fuzz_target.h"

void FuzzOne(std::string_view data) {
  const ai::shell::Script s = ai::shell::Parse(data);
  for (const ai::shell::Command& c : s.commands) {
    auto check = [](const ai::shell::Word& w) {
      FUZZ_CHECK(w.mask.size() == w.value.size(), "mask as long as the value");
      FUZZ_CHECK(w.mask.find_first_not_of("uqx") == std::string::npos, "mask holds u/q/x");
    };
    for (const auto& w : c.words) check(w);
    for (const auto& w : c.assigns) check(w);
    for (const auto& r : c.redirs) check(r.target);
  }
  FUZZ_CHECK(s.ok || !s.error.empty(), "a failed reading says why");

  const ai::ShellRating r = ai::RateShellCommand(data);
  const int level = static_cast<int>(r.level);
  FUZZ_CHECK(level >= 0 && level <= 3, "level in range");
  if (!s.ok) FUZZ_CHECK(r.level >= ai::RiskLevel::kHigh, "a failed reading rates high");
  FUZZ_CHECK(r.level == ai::RiskLevel::kSafe || !r.reason.empty(), "a level has a reason");
  FUZZ_CHECK(r.normalized.empty() || r.normalized != data, "a reading shown differs");

  const ai::ShellRating again = ai::RateShellCommand(data);
  FUZZ_CHECK(again.level == r.level && again.reason == r.reason && again.normalized == r.normalized,
             "the rating is a function of the text");
}
