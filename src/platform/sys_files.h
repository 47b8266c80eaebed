#pragma once
// Files and folders as core needs them (the logger's file, the data and log folders). Standard
// types only: these seams sit below core. POSIX in posix/sys_files.cpp, Windows in
// win/sys_files.cpp.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace platform::sys {

// Opens (creating it) a file for appending that only its owner may read (0600 on POSIX) and
// that children do not inherit; -1 when it cannot be opened.
int OpenPrivateAppend(const std::string& path);
// Writes all of data, retrying short writes; false when the system refused the rest (a full
// disk).
bool WriteAll(int file, std::string_view data);
// The file's current size; none when it cannot be read.
std::optional<uint64_t> FileSize(int file);
// Empties the file; false on failure.
bool Truncate(int file);
void Close(int file);
// Renames, replacing the target when it exists; false on failure (a missing source included).
bool RenameReplacing(const std::string& from, const std::string& to);
// Creates one folder that only its owner may enter (0700 on POSIX); false when it could not.
bool MakePrivateDir(const std::string& path);
// The current account's home folder as the account database names it; none when unknown.
std::optional<std::string> AccountHomeDir();

}  // namespace platform::sys
