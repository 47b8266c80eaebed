#pragma once
// The two faces of the program: the desktop window, or --serve (the same UI for a browser).
#include <cstdint>
#include <optional>
#include <string>

#include "app/ssh_link.h"

namespace app {

struct RunOptions {
  bool serve = false;
  uint16_t port = 0;  // serve mode: 0 picks a free port
  // An ssh:// link from the command line: a tab to open, or to hand to the running instance.
  std::optional<SshLink> link;
};

// Runs the application until it quits; returns the process exit status.
int Run(const RunOptions& options);

}  // namespace app
