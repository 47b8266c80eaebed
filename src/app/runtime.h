#pragma once
// The two faces of the program: the desktop window, or --serve (the same UI for a browser).
#include <cstdint>
#include <string>

namespace app {

struct RunOptions {
  bool serve = false;
  uint16_t port = 0;  // serve mode: 0 picks a free port
};

// Runs the application until it quits; returns the process exit status.
int Run(const RunOptions& options);

}  // namespace app
