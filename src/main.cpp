// Process entry: `velmora` opens the window, `velmora --serve [--listen 127.0.0.1:PORT]`
// serves the same UI to a browser, `velmora --version` prints the build information;
// `--post-update` marks the first start of a newly installed version.
#include <cstring>
#include <string>

#include <fmt/format.h>

#include "app/runtime.h"
#include "bridge/server.h"
#include "core/config.h"
#include "platform/harden.h"

int main(int argc, char** argv) {
  // Before any secret is read and before any thread or child starts: no core files, no
  // reading of this process's memory by other processes of the user.
  if (auto st = platform::HardenProcess(); !st) {
    fmt::print(stderr, "启动失败: {}\n", st.error().Message());
    return 1;
  }
  app::RunOptions options;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--version") {
      core::BuildInfo b = core::GetBuildInfo();
      fmt::print("Velmora {} (commit {}, built {})\n", b.version, b.git_commit, b.build_time);
      return 0;
    } else if (arg == "--post-update") {
      // Started by the update's restart script: start-up housekeeping tidies after it.
    } else if (arg == "--serve") {
      options.serve = true;
    } else if (arg == "--listen" && i + 1 < argc) {
      auto port = bridge::ParseListenAddress(argv[++i]);
      if (!port) {
        fmt::print(stderr, "启动失败: {}\n", port.error().Message());
        return 2;
      }
      options.port = *port;
    } else if (arg == "--help" || arg == "-h") {
      fmt::print("usage: velmora [--serve [--listen 127.0.0.1:PORT]] [--version]\n");
      return 0;
    } else {
      fmt::print(stderr, "unknown argument: {}\nusage: velmora [--serve [--listen 127.0.0.1:PORT]] [--version]\n", arg);
      return 2;
    }
  }
  return app::Run(options);
}
