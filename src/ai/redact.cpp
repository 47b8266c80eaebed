/*
 * Masks addresses, credential assignments, private-key blocks and bearer tokens in text bound for
 * a model service by running a list of RE2 rules over it, each rule working on the previous rule's
 * output. The rules and the open-key pattern are compiled once in function-local statics, and
 * CompileRedactionTables only forces that compilation early. Command output gets one more pass for
 * a key block whose end line is missing.
 */
#include "ai/redact.h"

#include <re2/re2.h>

#include <memory>
#include <vector>

#include "ai/patterns.h"
#include "core/json_bounded.h"

namespace ai {
namespace {

struct Rule {
  std::unique_ptr<RE2> re;
  const char* rewrite;  // \1 stands for the first group
};

const std::vector<Rule>& Rules() {
  static const std::vector<Rule> rules = [] {
    std::vector<Rule> r;
    r.push_back({MustCompile(R"(\b\d{1,3}(\.\d{1,3}){3}\b)"), "[IP_REDACTED]"});
    // \1 keeps the key name in its own case, so "Password: abc def" becomes "Password=[REDACTED]
    // def"; \S+ hides only the first word of the value.
    r.push_back({MustCompile(R"((?i)(password|passwd|pwd)\s*[:=]\s*\S+)"), R"(\1=[REDACTED])"});
    r.push_back(
        {MustCompile(R"((?i)(api[_-]?key|token|secret)\s*[:=]\s*\S+)"), R"(\1=[REDACTED])"});
    r.push_back(
        {MustCompile(
             R"(-----BEGIN [A-Z ]*PRIVATE KEY-----(?s:.*?)-----END [A-Z ]*PRIVATE KEY-----)"),
         "[PRIVATE_KEY_REDACTED]"});
    r.push_back({MustCompile(R"((?i)Bearer\s+[A-Za-z0-9\-_.]+)"), "Bearer [REDACTED]"});
    return r;
  }();
  return rules;
}

// The start of a private-key block whose end is not in the text.
const RE2& OpenKeyBlock() {
  static const std::unique_ptr<RE2> re =
      MustCompile(R"(-----BEGIN [A-Z ]*PRIVATE KEY-----(?s:.*))");
  return *re;
}

}  // namespace

void CompileRedactionTables() {
  (void)Rules();
  (void)OpenKeyBlock();
}

std::string Sanitize(std::string_view text, bool enabled) {
  if (!enabled) return std::string(text);
  std::string out = core::Utf8Sanitize(text);
  for (const auto& rule : Rules()) RE2::GlobalReplace(&out, *rule.re, rule.rewrite);
  return out;
}

std::string SanitizeCommandOutput(std::string_view text, bool enabled) {
  std::string out = Sanitize(text, enabled);
  // Replace masks one match; because the pattern runs to the end of the text, that one match
  // covers every later byte.
  if (enabled) RE2::Replace(&out, OpenKeyBlock(), "[PRIVATE_KEY_REDACTED]");
  return out;
}

}  // namespace ai
