/*
 * Thin POSIX wrappers for private append-only files and directories, complete writes, size,
 * truncation, rename and the account's home directory, reporting failure as false, nullopt or a
 * negative descriptor.
 */
#include "platform/sys_files.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace platform::sys {

int OpenPrivateAppend(const std::string& path) {
  // Mode 0600 applies only when the file is created; an existing file keeps its permissions.
  return ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
}

bool WriteAll(int file, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(file, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    // A zero-byte write counts as failure, so the loop cannot spin without progress.
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

std::optional<uint64_t> FileSize(int file) {
  struct stat st {};
  if (::fstat(file, &st) != 0) return std::nullopt;
  return static_cast<uint64_t>(st.st_size);
}

bool Truncate(int file) { return ::ftruncate(file, 0) == 0; }

void Close(int file) {
  if (file >= 0) ::close(file);
}

bool RenameReplacing(const std::string& from, const std::string& to) {
  return std::rename(from.c_str(), to.c_str()) == 0;
}

bool MakePrivateDir(const std::string& path) { return ::mkdir(path.c_str(), 0700) == 0; }

std::optional<std::string> AccountHomeDir() {
  struct passwd pw {};
  struct passwd* res = nullptr;
  char buf[4096];
  // A lookup error, a missing entry, a name longer than the buffer or an empty home all give
  // nullopt.
  if (getpwuid_r(getuid(), &pw, buf, sizeof buf, &res) == 0 && res && res->pw_dir && *res->pw_dir) {
    return std::string(res->pw_dir);
  }
  return std::nullopt;
}

}  // namespace platform::sys
