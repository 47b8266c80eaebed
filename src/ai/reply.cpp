/*
 * Reads model replies with two RE2 patterns, compiled once in function-local statics, and with
 * plain string scans. It yields command-block bodies, per-line candidate commands, a keyword-based
 * severity and a permission-failure test. CompileReplyTables only touches both patterns so that
 * their compilation happens before first use.
 */
#include "ai/reply.h"

#include <re2/re2.h>

#include <algorithm>
#include <memory>

#include "ai/patterns.h"

namespace ai {
namespace {

const RE2& CommandBlock() {
  static const std::unique_ptr<RE2> re = MustCompile(R"((?s)<command>\s*(.*?)\s*</command>)");
  return *re;
}

const RE2& PermissionError() {
  static const std::unique_ptr<RE2> re = MustCompile(
      R"((?i)(password\s+is\s+required|permission\s+denied|operation\s+not\s+permitted|are\s+you\s+root))");
  return *re;
}

bool Contains(std::string_view s, std::string_view what) {
  return s.find(what) != std::string_view::npos;
}

}  // namespace

void CompileReplyTables() {
  (void)CommandBlock();
  (void)PermissionError();
}

std::vector<std::string> ExtractCommandBlocks(std::string_view reply) {
  std::vector<std::string> out;
  re2::StringPiece rest(reply.data(), reply.size());
  re2::StringPiece body;
  while (RE2::FindAndConsume(&rest, CommandBlock(), &body)) {
    std::string_view b = TrimSpace(std::string_view(body.data(), body.size()));
    // A block holding only whitespace leaves an empty body and is dropped, so fewer strings can
    // come back than there are tag pairs.
    if (!b.empty()) out.emplace_back(b);
  }
  return out;
}

std::vector<std::string> ExtractCommands(std::string_view reply) {
  std::vector<std::string> out;
  size_t pos = 0;
  // The loop runs while pos <= size, and pos is set past the end after the last line, so a final
  // line without a newline is read exactly once. A reply ending in "\n" yields one extra empty
  // line, which the empty check skips.
  while (pos <= reply.size()) {
    size_t nl = reply.find('\n', pos);
    std::string_view line =
        reply.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    pos = nl == std::string_view::npos ? reply.size() + 1 : nl + 1;

    line = TrimSpace(line);
    if (line.starts_with("```")) continue;  // a code fence, before its backtick is taken off
    if (!line.empty() && line.front() == '`') line.remove_prefix(1);
    if (!line.empty() && line.back() == '`') line.remove_suffix(1);
    if (line.empty() || line.starts_with("#") || line.starts_with("```")) continue;

    // A bare list marker: digits, ".", "、", ")" and spaces only.
    std::string_view rest = line;
    // Example: "2." and "3、" strip to nothing and are skipped, while "1. ls -l" stops at 'l' and
    // is kept whole, marker included.
    for (;;) {
      if (!rest.empty() && ((rest[0] >= '0' && rest[0] <= '9') || rest[0] == '.' ||
                            rest[0] == ')' || rest[0] == ' ')) {
        rest.remove_prefix(1);
      } else if (rest.starts_with("、")) {
        rest.remove_prefix(std::string_view("、").size());
      } else {
        break;
      }
    }
    if (rest.empty()) continue;
    out.emplace_back(line);
  }
  return out;
}

std::string_view EstimateSeverity(std::string_view error_text) {
  std::string lower(error_text);
  // Lower-casing is ASCII only; bytes of multi-byte UTF-8 pass through unchanged, so the keyword
  // tests stay byte-exact.
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) {
    return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  });
  // The first matching group wins, in this order: "permission denied ... fatal" rates warning, not
  // critical.
  if (Contains(lower, "denied") || Contains(lower, "permission")) return "warning";
  if (Contains(lower, "not found") || Contains(lower, "no such")) return "info";
  if (Contains(lower, "fatal") || Contains(lower, "panic") || Contains(lower, "out of memory")) {
    return "critical";
  }
  return "info";
}

bool IsPermissionError(std::string_view output) {
  return RE2::PartialMatch(re2::StringPiece(output.data(), output.size()), PermissionError());
}

}  // namespace ai
