#pragma once
// The tmux sessions a host runs, so a dropped pane that was inside one can go back into it.
// They are read over an exec channel of the pane's connection (nothing is typed into the
// user's shell); a host without tmux, or without a tmux server, has none.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace connection {

struct TmuxSession {
  std::string name;
  bool attached = false;  // a client shows it now
  int64_t activity = 0;   // the server's time of its last activity, in seconds
};
void to_json(nlohmann::json& j, const TmuxSession& v);

// One line per session: "<attached clients> <activity> <name>" (the name last: it may hold
// spaces). Errors go nowhere: a missing tmux and a missing server both list nothing.
inline constexpr std::string_view kTmuxListCommand =
    "tmux list-sessions -F '#{session_attached} #{session_activity} #{session_name}' 2>/dev/null";

// Bounds on what the server's answer may bring.
inline constexpr size_t kMaxTmuxListBytes = 64 * 1024;
inline constexpr size_t kMaxTmuxSessions = 64;
inline constexpr size_t kMaxTmuxNameBytes = 256;

// Reads the list's output: at most kMaxTmuxSessions sessions from the first kMaxTmuxListBytes;
// lines that do not parse, and names that are empty, too long or hold control characters, are
// left out.
std::vector<TmuxSession> ParseTmuxSessions(std::string_view text);

}  // namespace connection
