/*
 * Shared helpers for the module's pattern tables: MustCompile builds each regex and aborts on a
 * bad pattern, and CompilePatterns compiles the risk, redaction and reply tables in that order.
 */
#include "ai/patterns.h"

#include <re2/re2.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace ai {

std::unique_ptr<re2::RE2> MustCompile(std::string_view pattern) {
  RE2::Options opts;
  // RE2's own error logging is off; the failure is printed here together with the pattern.
  opts.set_log_errors(false);
  auto re = std::make_unique<re2::RE2>(re2::StringPiece(pattern.data(), pattern.size()), opts);
  if (!re->ok()) {
    std::fprintf(stderr, "velmora: pattern does not compile: %s: %s\n",
                 std::string(pattern).c_str(), re->error().c_str());
    std::abort();
  }
  return re;
}

std::string_view TrimSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  size_t b = s.find_first_not_of(kSpace);
  // A string made only of whitespace, or an empty one, gives an empty view.
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(kSpace);
  return s.substr(b, e - b + 1);
}

void CompilePatterns() {
  CompileRiskTables();
  CompileRedactionTables();
  CompileReplyTables();
}

}  // namespace ai
