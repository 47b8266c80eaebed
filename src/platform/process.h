#pragma once
// Running a program to completion and collecting its output: standard output and standard
// error through one pipe (interleaved as written), standard input empty, the parent's working
// directory and environment. One implementation per platform (posix/process.cpp).
#include <cstddef>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/error.h"

namespace platform {

struct ProcessRun {
  std::string output;
  bool truncated = false;  // the output passed the limit: the program was killed there
  bool cancelled = false;  // the context ended first: the program was killed
  int exit_code = -1;      // when it exited by itself
  int term_signal = 0;     // when a signal ended it
};

// Runs argv (argv[0] is the program's path) in its own process group and waits until it
// ends. When the context ends, or the output passes max_output bytes, the whole group is
// killed. Output that background children write after the program itself exited is not
// waited for. Fails only when the program cannot be started.
core::Result<ProcessRun> RunProcess(const core::Context& ctx, const std::vector<std::string>& argv,
                                    size_t max_output);

}  // namespace platform
