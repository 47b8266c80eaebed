/*
 * Turns the output of kTmuxListCommand into session records by taking two leading numbers off each
 * line and keeping the rest as the name, and serialises a session to JSON.
 */
#include "connection/tmux.h"

#include <charconv>

namespace connection {

void to_json(nlohmann::json& j, const TmuxSession& v) {
  j = nlohmann::json{{"name", v.name}, {"attached", v.attached}, {"activity", v.activity}};
}

namespace {

// The next space-separated number of line; false when there is none.
bool TakeNumber(std::string_view& line, int64_t* out) {
  size_t sp = line.find(' ');
  // A leading space (an empty field) or no space at all fails.
  if (sp == 0 || sp == std::string_view::npos) return false;
  auto [end, ec] = std::from_chars(line.data(), line.data() + sp, *out);
  // The number must fill its whole field and be non-negative, so "3x 10 main" and "-1 10 main" are
  // dropped.
  if (ec != std::errc() || end != line.data() + sp || *out < 0) return false;
  line.remove_prefix(sp + 1);
  return true;
}

bool UsableName(std::string_view name) {
  if (name.empty() || name.size() > kMaxTmuxNameBytes) return false;
  for (unsigned char c : name) {
    if (c < 0x20 || c == 0x7f) return false;
  }
  return true;
}

}  // namespace

std::vector<TmuxSession> ParseTmuxSessions(std::string_view text) {
  std::vector<TmuxSession> out;
  if (text.size() > kMaxTmuxListBytes) text = text.substr(0, kMaxTmuxListBytes);
  while (!text.empty() && out.size() < kMaxTmuxSessions) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    int64_t clients = 0;
    int64_t activity = 0;
    // For "2 42 my work": two clients mark it attached, activity is 42, and the name "my work"
    // keeps its space.
    if (!TakeNumber(line, &clients) || !TakeNumber(line, &activity) || !UsableName(line)) continue;
    out.push_back(TmuxSession{std::string(line), clients > 0, activity});
  }
  return out;
}

}  // namespace connection
