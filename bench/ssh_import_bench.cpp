// Import of ~/.ssh/config at scale: 2,000 aliases spread over 20 Included files (with wildcard
// defaults and jump hosts) into a fresh database, a second import of the same file (nothing
// changes), and ListHosts over the result; then the store grown to 10,000 hosts (a second
// configuration of 8,000 more), and ListHosts with the JSON the page receives for it
// (median of several runs).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "bindings/ssh_config_import.h"
#include "core/json_bounded.h"
#include "store/database.h"
#include "store/host_repo.h"

namespace {

using Clock = std::chrono::steady_clock;

double Ms(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

// Writes `count` aliases (numbered from `from` on) over `files` Included files under home/.ssh.
void WriteConfig(const std::string& home, int files, int count, int from) {
  namespace fs = std::filesystem;
  fs::create_directories(home + "/.ssh/conf.d");
  {
    std::ofstream main(home + "/.ssh/config");
    main << "Include conf.d/*.conf\nHost bastion\n  HostName bastion.example.com\n  Port 2222\n"
         << "Host *.prod\n  ProxyJump bastion\nHost *\n  User ops\n  ServerAliveInterval 30\n";
  }
  const int per_file = count / files;
  for (int f = 0; f < files; ++f) {
    std::ofstream inc(home + "/.ssh/conf.d/f" + std::to_string(f) + ".conf");
    for (int i = 0; i < per_file; ++i) {
      const int n = from + f * per_file + i;
      const std::string alias = "h" + std::to_string(n) + (i % 2 ? ".prod" : "");
      inc << "Host " << alias << "\n  HostName 10." << n / 62500 << "." << (n / 250) % 250 << "."
          << n % 250 << "\n  IdentityFile ~/.ssh/key" << f << "\n";
    }
  }
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main() {
  namespace fs = std::filesystem;
  std::string tmpl = (fs::temp_directory_path() / "velmora-import-bench-XXXXXX").string();
  const std::string root = ::mkdtemp(tmpl.data());
  const std::string home = root + "/home";
  WriteConfig(home, 20, 2000, 0);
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

  // The store at 10,000 hosts: 8,000 more aliases from a second configuration.
  const std::string more = root + "/more";
  WriteConfig(more, 40, 8000, 2000);
  auto t4 = Clock::now();
  auto grown = bindings::ImportSshConfig("", more, "ops");
  auto t5 = Clock::now();
  if (!grown) {
    std::fprintf(stderr, "import failed\n");
    return 1;
  }
  std::vector<double> list_ms, json_ms, tree_ms, free_ms;
  size_t count = 0, bytes = 0;
  for (int run = 0; run < 7; ++run) {
    auto a = Clock::now();
    auto all = store::ListHosts();
    auto b = Clock::now();
    if (!all) return 1;
    nlohmann::json tree(*all);
    auto b2 = Clock::now();
    std::string text = core::DumpJson(tree);  // as the bridge writes it
    auto c = Clock::now();
    { nlohmann::json gone = std::move(tree); }
    auto d = Clock::now();
    list_ms.push_back(Ms(a, b));
    json_ms.push_back(Ms(b, c));
    tree_ms.push_back(Ms(b, b2));
    free_ms.push_back(Ms(c, d));
    count = all->size();
    bytes = text.size();
  }
  std::printf(
      "8,000 more hosts imported in %.1f ms; ListHosts of %zu hosts: %.1f ms (median of 7), "
      "its JSON (%.1f MiB) %.1f ms (the value tree %.1f ms of it; freeing the tree %.1f ms)\n",
      Ms(t4, t5), count, Median(list_ms), static_cast<double>(bytes) / (1024 * 1024),
      Median(json_ms), Median(tree_ms), Median(free_ms));
  store::Close();
  fs::remove_all(root);
  return 0;
}
