#pragma once
// Reading model replies: the command blocks of an agent answer, the candidate command lines
// of a diagnosis, the severity of an error text, and whether command output reads as a
// permission failure. Safe from any number of threads.
#include <string>
#include <string_view>
#include <vector>

namespace ai {

// The trimmed, non-empty bodies of every <command>…</command> block, in order. Tags are
// case-sensitive; a body ends at the first closing tag; an unclosed tag yields nothing.
std::vector<std::string> ExtractCommandBlocks(std::string_view reply);

// The candidate command lines of a diagnosis reply: each line trimmed and stripped of one
// backtick at either end; code fences ("```bash"), empty lines, "#" comments, code fences and bare
// list markers
// ("2.", "3、") are skipped; a marker in front of text is kept.
std::vector<std::string> ExtractCommands(std::string_view reply);

// "warning" (denied, permission), else "info" (not found, no such), else "critical" (fatal,
// panic, out of memory), else "info"; case-insensitive.
std::string_view EstimateSeverity(std::string_view error_text);

// True when output says a password is required, permission was denied, the operation is not
// permitted or asks "are you root" (any case, any whitespace between the words).
bool IsPermissionError(std::string_view output);

}  // namespace ai
