#pragma once
// What installing a new version of the program needs from the system: where the running
// executable is, replacing it safely, and starting the restart script on its own.
#include <string>
#include <vector>

#include "core/error.h"

namespace platform {

// The running program's executable (resolved).
core::Result<std::string> ExecutablePath();
// The arguments this process was started with, without the program name.
std::vector<std::string> ProcessArguments();

// Installs the file at package as the executable at exe, the way package managers do: the new
// program is written beside the old one ("<exe>.new", mode 0755) and synced, the old one is
// kept as "<exe>.bak", and the new file is renamed over exe (atomic: a running process keeps
// its old file). Errors: "写入新版本失败: %w", "备份当前版本失败: %w". On any failure exe is
// the old program, untouched, and no new file is left behind (an earlier backup stays).
core::Status ReplaceExecutable(const std::string& exe, const std::string& package);

// Starts argv in a session of its own (no controlling terminal), standard input from
// /dev/null, without waiting for it.
core::Status StartDetached(const std::vector<std::string>& argv);

// The file the Debian package installs beside the program: its presence says dpkg owns it.
inline constexpr const char* kPackageMarker = "/usr/lib/velmora/installed-by-package";

// The package manager that owns the program at exe ("dpkg"), or empty when none does (a
// build run from its source tree or an unpacked release). A program counts as the package's
// only when it lives under /usr and the package's marker file exists, so a build from source
// on a machine that also has the package installed keeps updating itself.
std::string PackageManagerOwning(const std::string& exe, const std::string& marker = kPackageMarker);

// Writes text to path (mode given) and syncs it; replaces an existing file.
core::Status WriteFileSynced(const std::string& path, const std::string& text, unsigned mode);

}  // namespace platform
