/*
 * Checks paths before they are used and creates local folder chains: both path checks share one
 * test for NUL bytes, total length and element length; SafeEntryName vets names the server listed;
 * RefuseSpecial stats a remote path; MakeLocalDirs builds each missing parent in turn.
 */
#include "files/path_rules.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "files/file_manager.h"

namespace files {

namespace {

core::Status CheckPath(std::string_view path) {
  if (path.find('\0') != std::string_view::npos) return core::Fail("路径包含 NUL 字符");
  if (path.size() > kMaxPathBytes) {
    return core::Fail(fmt::format("路径过长 ({} 字节，上限 {})", path.size(), kMaxPathBytes));
  }
  // The loop runs one more time after the last "/" so the final element is measured too:
  // "/usr/bin" gives "", "usr" and "bin", and once end reaches the size, start passes it and the
  // loop stops.
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    if (end - start > kMaxNameBytes) {
      return core::Fail(fmt::format("名称过长 ({} 字节，上限 {})", end - start, kMaxNameBytes));
    }
    start = end + 1;
  }
  return core::Ok();
}

}  // namespace

core::Status CheckRemotePath(std::string_view path) { return CheckPath(path); }
core::Status CheckLocalPath(std::string_view path) { return CheckPath(path); }

bool SafeEntryName(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.size() <= kMaxNameBytes &&
         name.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

core::Status RefuseSpecial(SftpClient& c, const std::string& path) {
  // Stat follows links, so a link to a regular file passes; a path that does not exist is accepted
  // because it will be created.
  auto a = c.StatCode(path);
  if (!a) {
    if (a.error().code == kFxNoSuchFile) return core::Ok();
    return core::Fail(a.error().err);
  }
  if (!a->IsRegular()) return core::Fail(fmt::format("{} 不是普通文件", path));
  return core::Ok();
}

core::Status MakeLocalDirs(const std::string& path) {
  if (path.empty()) return core::Fail("无效的路径");
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return core::Ok();
    return core::Fail(fmt::format("mkdir {}: 已存在且不是目录", path));
  }
  // An absolute path keeps its leading "/" as the first prefix: "/a/b" makes "/a" and then "/a/b";
  // "a/b" makes "a" and then "a/b".
  std::string cur = path.front() == '/' ? "/" : "";
  for (const auto& part : SplitRel(path)) {
    cur = cur.empty() ? part : (cur.back() == '/' ? cur + part : cur + "/" + part);
    if (::mkdir(cur.c_str(), 0755) == 0) continue;
    int err = errno;
    // A prefix that already exists as a folder, for example one made meanwhile by another process,
    // is not an error.
    if (err == EEXIST && ::stat(cur.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    return core::Fail(fmt::format("mkdir {}: {}", cur, std::strerror(err)));
  }
  return core::Ok();
}

}  // namespace files
