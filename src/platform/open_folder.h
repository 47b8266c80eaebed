#pragma once
// Showing a folder in the desktop's file manager.
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace platform {

class FolderOpener {
 public:
  virtual ~FolderOpener() = default;
  // Starts the file manager on dir without waiting for it; a file shows its parent folder.
  // dir must be absolute after a leading "~" is expanded and must exist: nothing is created
  // here. The error tells whether the path was refused or the file manager could not start.
  virtual core::Status Open(const std::string& dir) = 0;
};

// The folder the file manager is shown for path: "~" and "~/..." expanded, then required to
// be absolute and resolved (symbolic links, "." and ".."); a path naming anything but a
// folder gives its parent folder. Errors: "目录为空", "目录路径过长" (over PATH_MAX bytes),
// "目录路径无效" (a NUL byte), "目录必须是绝对路径: %s", "目录不存在: %w".
core::Result<std::string> ResolveFolder(std::string_view path);

// "file://" and the absolute path with every byte outside A-Z a-z 0-9 - . _ ~ / written as
// %XX: the one argument the file manager gets, which it can never take for an option or
// another scheme.
std::string FileUri(std::string_view absolute_path);

// Starts argv (argv[0] the program's path) detached, without waiting for it; the error tells
// only whether it could be started.
using Launcher = std::function<core::Status(const std::vector<std::string>& argv)>;

// xdg-open on ResolveFolder(dir) as FileUri: started detached in its own session, no shell,
// exactly one argument. launch stands in for starting the program (tests record argv); by
// default the real program is started.
std::unique_ptr<FolderOpener> NewFolderOpener(Launcher launch = {});

// Whether url may be handed to the desktop's opener: an http, https or mailto address of at
// most 8 KiB without blanks or control characters, so it is exactly one argument that names
// no local file and cannot be read as an option. Error: "链接无效".
core::Status CheckWebLink(std::string_view url);

// Opens a checked web address with xdg-open, detached, exactly one argument; launch stands in
// for starting the program as above. Errors: "链接无效", "打开链接失败: ...".
core::Status OpenWebLink(const std::string& url, Launcher launch = {});

}  // namespace platform
