// The ssh_config reader (connection::ssh_config::Parse) over a fixed in-memory tree: the input
// is the main file; it may Include "a", "b" (which includes the main file back: a loop) and
// "deep/*" (a chain deeper than the bound).
// Properties: aliases are unique, concrete (no '*', '?', leading '!') and within the bound;
// ports are in range; an alias without HostName keeps its own name; parsing twice gives the
// same result.
#include <map>
#include <string>

#include "connection/ssh_config.h"
#include "fuzz_target.h"

namespace {

namespace sc = connection::ssh_config;

sc::Config Run(std::string_view data) {
  static const std::map<std::string, std::string> tree = [] {
    std::map<std::string, std::string> t;
    t["/h/.ssh/a"] = "Host inc-a\n  HostName a.example\n  Port 2022\n";
    t["/h/.ssh/b"] = "Include config\nHost inc-b\n";
    for (int i = 0; i < 20; ++i) {
      t["/h/.ssh/deep/" + std::to_string(i)] = "Include deep/" + std::to_string(i + 1) + "\n";
    }
    return t;
  }();
  const std::string main(data);
  return sc::Parse(
      "/h/.ssh/config", "/h",
      [&](const std::string& p) -> std::optional<std::string> {
        if (p == "/h/.ssh/config") return main;
        auto it = tree.find(p);
        if (it == tree.end()) return std::nullopt;
        return it->second;
      },
      [&](const std::string& pattern) {
        std::vector<std::string> out;
        if (pattern == "/h/.ssh/config") return std::vector<std::string>{pattern};
        const bool star = !pattern.empty() && pattern.back() == '*';
        for (const auto& [p, _] : tree) {
          if (star ? p.starts_with(pattern.substr(0, pattern.size() - 1)) : p == pattern) {
            out.push_back(p);
          }
        }
        return out;
      });
}

}  // namespace

void FuzzOne(std::string_view data) {
  const sc::Config c = Run(data);
  FUZZ_CHECK(c.hosts.size() <= sc::kMaxHosts, "hosts within the bound");
  std::map<std::string, int> seen;
  for (const auto& h : c.hosts) {
    FUZZ_CHECK(!h.alias.empty(), "an alias has a name");
    FUZZ_CHECK(h.alias.find_first_of("*?") == std::string::npos && h.alias.front() != '!',
               "aliases are concrete");
    FUZZ_CHECK(++seen[h.alias] == 1, "aliases are unique");
    FUZZ_CHECK(h.port >= 1 && h.port <= 65535, "ports in range");
    FUZZ_CHECK(h.sets_host_name || h.host_name == h.alias, "no HostName: the alias");
    FUZZ_CHECK(h.sets_identity_file == !h.identity_files.empty(), "identity files as set");
  }
  const sc::Config again = Run(data);
  FUZZ_CHECK(again.hosts.size() == c.hosts.size() && again.issues.size() == c.issues.size(),
             "parsing is a function of the text");
}
