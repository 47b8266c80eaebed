// The Windows side of the file seam, through the C runtime's descriptors and wide (UTF-16) paths.
// Enough for core and its tests; the port proper adds owner-only ACLs (today the files rely on
// living under the user's own profile folder).
#include "platform/sys_files.h"

#include <windows.h>
// (after windows.h)
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>

#include <cstdlib>

namespace platform::sys {

namespace {

std::wstring Wide(const std::string& s) {
  if (s.empty()) return {};
  int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring w(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
  return w;
}

std::string Narrow(const wchar_t* w) {
  int n = WideCharToMultiByte(CP_UTF8, 0, w, -1, nullptr, 0, nullptr, nullptr);
  if (n <= 1) return {};
  std::string s(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, w, -1, s.data(), n, nullptr, nullptr);
  s.pop_back();  // the terminating zero
  return s;
}

}  // namespace

int OpenPrivateAppend(const std::string& path) {
  // Shared for deletion too: the logger renames its file while it is open (rotation), as POSIX
  // allows. Writes land at the end (_O_APPEND); write access also lets rotation truncate it.
  // Not inherited by children.
  HANDLE h =
      CreateFileW(Wide(path).c_str(), FILE_APPEND_DATA | FILE_WRITE_DATA | FILE_READ_ATTRIBUTES,
                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                  FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return -1;
  int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), _O_APPEND | _O_BINARY);
  if (fd < 0) CloseHandle(h);
  return fd;
}

bool WriteAll(int file, std::string_view data) {
  while (!data.empty()) {
    unsigned chunk = data.size() > (1u << 30) ? (1u << 30) : static_cast<unsigned>(data.size());
    int n = _write(file, data.data(), chunk);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

std::optional<uint64_t> FileSize(int file) {
  struct _stat64 st {};
  if (_fstat64(file, &st) != 0) return std::nullopt;
  return static_cast<uint64_t>(st.st_size);
}

bool Truncate(int file) { return _chsize_s(file, 0) == 0; }

void Close(int file) {
  if (file >= 0) _close(file);
}

bool RenameReplacing(const std::string& from, const std::string& to) {
  return MoveFileExW(Wide(from).c_str(), Wide(to).c_str(), MOVEFILE_REPLACE_EXISTING) != 0;
}

bool MakePrivateDir(const std::string& path) {
  return CreateDirectoryW(Wide(path).c_str(), nullptr) != 0;
}

std::optional<std::string> AccountHomeDir() {
  const wchar_t* p = _wgetenv(L"USERPROFILE");
  if (!p || !*p) return std::nullopt;
  return Narrow(p);
}

}  // namespace platform::sys
