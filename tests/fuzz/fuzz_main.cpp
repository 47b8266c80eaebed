// Entry of every fuzz target.
//   built with afl-g++: AFL++'s persistent loop over shared-memory test cases;
//   any build, with arguments: replays each file (and each file of each folder) given;
//   any build, without arguments: one input from standard input.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include "fuzz_target.h"

#ifdef __AFL_FUZZ_TESTCASE_LEN
#include <unistd.h>  // read(), used by AFL++'s test-case macros

__AFL_FUZZ_INIT();
#endif

namespace {

std::string ReadAll(std::istream& in) {
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Replays the inputs named on the command line; a missing path is an error (a regression
// folder that went missing must not pass silently).
int Replay(int argc, char** argv) {
  namespace fs = std::filesystem;
  size_t count = 0;
  for (int a = 1; a < argc; ++a) {
    const fs::path arg(argv[a]);
    std::vector<fs::path> files;
    std::error_code ec;
    if (fs::is_directory(arg, ec)) {
      for (const auto& e : fs::directory_iterator(arg)) {
        // Dot files (.gitkeep) and README files describe the folder; they are no inputs.
        const std::string name = e.path().filename().string();
        if (e.is_regular_file() && !name.starts_with(".") && !name.starts_with("README")) {
          files.push_back(e.path());
        }
      }
      std::sort(files.begin(), files.end());
    } else if (fs::is_regular_file(arg, ec)) {
      files.push_back(arg);
    } else {
      std::fprintf(stderr, "no such input: %s\n", arg.c_str());
      return 2;
    }
    for (const auto& f : files) {
      std::ifstream in(f, std::ios::binary);
      if (!in) {
        std::fprintf(stderr, "cannot read %s\n", f.c_str());
        return 2;
      }
      std::fprintf(stderr, "replay %s\n", f.c_str());
      FuzzOne(ReadAll(in));
      ++count;
    }
  }
  std::printf("replayed %zu inputs\n", count);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1) return Replay(argc, argv);
#ifdef __AFL_FUZZ_TESTCASE_LEN
  __AFL_INIT();
  const unsigned char* buf = __AFL_FUZZ_TESTCASE_BUF;
  while (__AFL_LOOP(100000)) {
    const size_t len = __AFL_FUZZ_TESTCASE_LEN;
    FuzzOne(std::string_view(reinterpret_cast<const char*>(buf), len));
  }
#else
  FuzzOne(ReadAll(std::cin));
#endif
  return 0;
}
