// Process entry: `velmora [ssh://[user@]host[:port]]` opens the window (a link opens a tab to
// that address, in the running instance when there is one), `velmora --serve [--listen
// 127.0.0.1:PORT]` serves the same UI to a browser, `velmora --version` prints the build
// information; `--post-update` marks the first start of a newly installed version.
#include <cstring>
#include <string>

#include <fmt/format.h>

#include "app/runtime.h"
#include "app/ssh_link.h"
#include "bridge/server.h"
#include "core/config.h"
#include "platform/harden.h"

namespace {

constexpr const char* kUsage =
    "usage: velmora [ssh://[user@]host[:port]]\n"
    "       velmora --serve [--listen 127.0.0.1:PORT] [ssh://[user@]host[:port]]\n"
    "       velmora --version | --help\n";

int BadUsage(const std::string& what) {
  fmt::print(stderr, "velmora: {}\n{}", what, kUsage);
  return 2;
}

}  // namespace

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
      fmt::print("{}\n"
                 "Opens local and SSH terminals, saved hosts, files over SFTP and the assistant.\n"
                 "  ssh://[user@]host[:port]  open a tab to this address (handed to the running\n"
                 "                            instance when there is one)\n"
                 "  --serve                   no window: serve the UI on loopback for a browser\n"
                 "  --listen 127.0.0.1:PORT   the address --serve listens on\n"
                 "  --version                 print the version and exit\n",
                 kUsage);
      return 0;
    } else if (!arg.empty() && arg[0] != '-' && !options.link) {
      // Checked before anything starts: a link is outside input (a browser, another program).
      auto link = app::ParseSshLink(arg);
      if (!link) return BadUsage(link.error().Message());
      options.link = *link;
    } else {
      return BadUsage(arg.starts_with("-") ? "未知选项: " + arg : "多余的参数: " + arg);
    }
  }
  return app::Run(options);
}
