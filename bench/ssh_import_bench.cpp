// Import of ~/.ssh/config at scale: 2,000 aliases spread over 20 Included files (with wildcard
// defaults and jump hosts) into a fresh database, a second import of the same file (nothing
// changes), and ListHosts over the result.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "bindings/ssh_config_import.h"
#include "store/database.h"
#include "store/host_repo.h"

namespace {

using Clock = std::chrono::steady_clock;

double Ms(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

}  // namespace

int main() {
  namespace fs = std::filesystem;
  std::string tmpl = (fs::temp_directory_path() / "velmora-import-bench-XXXXXX").string();
  const std::string root = ::mkdtemp(tmpl.data());
  const std::string home = root + "/home";
  fs::create_directories(home + "/.ssh/conf.d");
  {
    std::ofstream main(home + "/.ssh/config");
    main << "Include conf.d/*.conf\nHost bastion\n  HostName bastion.example.com\n  Port 2222\n"
         << "Host *.prod\n  ProxyJump bastion\nHost *\n  User ops\n  ServerAliveInterval 30\n";
  }
  constexpr int kFiles = 20, kPerFile = 100;
  for (int f = 0; f < kFiles; ++f) {
    std::ofstream inc(home + "/.ssh/conf.d/f" + std::to_string(f) + ".conf");
    for (int i = 0; i < kPerFile; ++i) {
      const std::string alias = "h" + std::to_string(f * kPerFile + i) + (i % 2 ? ".prod" : "");
      inc << "Host " << alias << "\n  HostName 10." << f << "." << i / 250 << "." << i % 250
          << "\n  IdentityFile ~/.ssh/key" << f << "\n";
    }
  }
  if (auto s = store::Init(root + "/velmora.db"); !s) {
    std::fprintf(stderr, "database: %s\n", s.error().Message().c_str());
    return 1;
  }
  auto t0 = Clock::now();
  auto first = bindings::ImportSshConfig("", home, "ops");
  auto t1 = Clock::now();
  auto second = bindings::ImportSshConfig("", home, "ops");
  auto t2 = Clock::now();
  auto list = store::ListHosts();
  auto t3 = Clock::now();
  if (!first || !second || !list) {
    std::fprintf(stderr, "import failed\n");
    return 1;
  }
  std::printf(
      "ssh_config import: %lld hosts added in %.1f ms; re-import (%lld unchanged) %.1f "
      "ms; ListHosts of %zu hosts %.1f ms\n",
      static_cast<long long>(first->added), Ms(t0, t1), static_cast<long long>(second->unchanged),
      Ms(t1, t2), list->size(), Ms(t2, t3));
  store::Close();
  fs::remove_all(root);
  return 0;
}
