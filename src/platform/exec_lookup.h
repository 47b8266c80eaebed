#pragma once
// Looking programs up the way a shell does.
#include <optional>
#include <string>

namespace platform {

// A name containing "/" is checked as a path; otherwise each directory of $PATH is tried.
// Answers the path of the first regular executable file found.
std::optional<std::string> LookPath(const std::string& name);
// True when the path names an existing file system object (of any kind).
bool FileExists(const std::string& path);
// True when the path names an existing folder.
bool IsDirectory(const std::string& path);
// True for a regular file this process may execute.
bool IsExecutableFile(const std::string& path);

}  // namespace platform
