#pragma once
// Checks on paths and names that come from the page or from the server.
#include <string>
#include <string_view>

#include "core/error.h"
#include "files/sftp_client.h"

namespace files {

// A path from the page: not empty where one is needed is the caller's check; here: no NUL
// byte (the server would cut the path there and act on another file), at most kMaxPathBytes,
// and no element over kMaxNameBytes. Errors: "路径包含 NUL 字符", "路径过长 (%d 字节，上限
// %d)", "名称过长 (%d 字节，上限 %d)".
core::Status CheckRemotePath(std::string_view path);
core::Status CheckLocalPath(std::string_view path);
// A name the server listed that is safe to join below a folder: not empty, not "." or "..",
// no "/" (or "\"), no NUL byte, at most kMaxNameBytes.
bool SafeEntryName(std::string_view name);
// Fails when path exists on the server and is neither a regular file nor absent (a folder, a
// FIFO, a device, a socket): opening such a path would fail late or block the server's sftp
// process. "%s 不是普通文件".
core::Status RefuseSpecial(SftpClient& c, const std::string& path);
// mkdir -p with mode 0755.
core::Status MakeLocalDirs(const std::string& path);

}  // namespace files
