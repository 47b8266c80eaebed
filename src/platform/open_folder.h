#pragma once
// Showing a folder in the desktop's file manager.
#include <memory>
#include <string>

#include "core/error.h"

namespace platform {

class FolderOpener {
 public:
  virtual ~FolderOpener() = default;
  // Starts the file manager on dir without waiting for it; the error tells only whether it
  // could be started.
  virtual core::Status Open(const std::string& dir) = 0;
};

// xdg-open on the folder: started detached in its own session, no shell, the path passed as
// one argument.
std::unique_ptr<FolderOpener> NewFolderOpener();

}  // namespace platform
