#pragma once
// The compiled pattern tables of this module (risk, redaction, reply parsing) and small text
// helpers they share.
#include <memory>
#include <string_view>

namespace re2 {
class RE2;
}

namespace ai {

// Compiles every table of this module now; a pattern that does not compile is a programming
// error and aborts the program. The app calls it once at start-up so no caller pays for it
// later; without the call each table compiles on first use.
void CompilePatterns();

// Internal to the module.
std::unique_ptr<re2::RE2> MustCompile(std::string_view pattern);
std::string_view TrimSpace(std::string_view s);
void CompileRiskTables();
void CompileRedactionTables();
void CompileReplyTables();

}  // namespace ai
