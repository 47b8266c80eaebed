#include "mcp/line_rebuild.h"

namespace mcp {

namespace {

constexpr char kCtrlC = 0x03;
constexpr char kBackspace = 0x08;
constexpr char kCtrlU = 0x15;
constexpr char kDel = 0x7f;

// Drops the last character (a whole UTF-8 sequence) of text.
void DropLastChar(std::string& text) {
  while (!text.empty()) {
    unsigned char c = static_cast<unsigned char>(text.back());
    text.pop_back();
    if ((c & 0xC0) != 0x80) return;  // not a continuation byte: the character is gone
  }
}

}  // namespace

bool EndsALine(std::string_view keys) {
  return keys.find_first_of("\r\n") != std::string_view::npos;
}

std::vector<RebuiltLine> FeedKeys(PendingLine& pending, std::string_view keys) {
  std::vector<RebuiltLine> lines;
  for (char ch : keys) {
    unsigned char c = static_cast<unsigned char>(ch);
    if (pending.esc != 0 && ch != '\r' && ch != '\n' && ch != kCtrlC) {
      // ESC [ params final, ESC O x, or ESC x (Alt+key).
      if (pending.esc == 1) {
        pending.esc = ch == '[' ? 2 : ch == 'O' ? 3 : 0;
      } else if (pending.esc == 3 || (c >= 0x40 && c <= 0x7E)) {
        pending.esc = 0;
      }
      continue;
    }
    pending.esc = 0;
    if (ch == '\r' || ch == '\n') {
      lines.push_back(RebuiltLine{std::move(pending.text), pending.known});
      pending = PendingLine{};
    } else if (ch == kBackspace || ch == kDel) {
      DropLastChar(pending.text);
    } else if (ch == kCtrlU) {
      // Kills from the cursor back: the whole line only while the cursor is known to be at
      // its end, so an unknown line stays unknown.
      pending.text.clear();
    } else if (ch == kCtrlC) {
      pending = PendingLine{};  // the editor abandons the line
    } else if (c == 0x1b) {
      pending.known = false;
      pending.esc = 1;
    } else if (c < 0x20) {
      pending.known = false;  // Tab, editing and other control keys
    } else if (pending.text.size() >= kMaxPendingLine) {
      pending.known = false;
    } else {
      pending.text += ch;
    }
  }
  return lines;
}

}  // namespace mcp
