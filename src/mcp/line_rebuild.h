#pragma once
// Rebuilds, from keystrokes an agent sends to a terminal, the lines the shell's line editor
// will run when a carriage return or line feed ends them. Printable text is appended,
// backspace and DEL delete the character before the cursor, Ctrl+U clears the line, Ctrl+C
// abandons it. Anything else the editor acts on (cursor movement, Ctrl+A/E/W/K/Y, Tab
// completion, escape sequences, other control characters) makes the line unknown: the text
// that runs can no longer be told from the keys, so it needs the user's consent whatever it
// says. A line longer than kMaxPendingLine is unknown too.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace mcp {

inline constexpr size_t kMaxPendingLine = 16 * 1024;

// The keys of one terminal since its last line end.
struct PendingLine {
  std::string text;
  bool known = true;
  int esc = 0;  // inside an escape sequence: 1 after ESC, 2 in its parameters, 3 one more byte
  bool empty() const { return text.empty() && known; }
};

struct RebuiltLine {
  std::string text;   // the line as the editor runs it (as far as known)
  bool known = true;  // false: something in the keys could not be followed
};

// Feeds keys into pending and returns the lines they end, in order, one per line end (an
// empty one too: it runs whatever else is on the line). What follows the last line end
// stays in pending. Escape sequences leave no text; they make the line unknown.
std::vector<RebuiltLine> FeedKeys(PendingLine& pending, std::string_view keys);

// True when keys end a line (hold a carriage return or a line feed).
bool EndsALine(std::string_view keys);

}  // namespace mcp
