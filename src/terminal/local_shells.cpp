/*
 * Picks the default local shell from $SHELL with fallbacks. It lists the login shell first, then
 * each kKnown shell looked up on PATH, skipping any that is the login shell by name or by resolved
 * file.
 */
#include "terminal/local_shells.h"

#include <climits>
#include <cstdlib>
#include <filesystem>

#include "platform/exec_lookup.h"

namespace terminal {

namespace {

struct Known {
  const char* name;
  const char* label;
};
constexpr Known kKnown[] = {
    {"bash", "Bash"}, {"zsh", "Zsh"}, {"fish", "Fish"}, {"sh", "sh (POSIX)"}, {"pwsh", "PowerShell (pwsh)"}};

std::string BaseName(const std::string& path) {
  size_t slash = path.rfind('/');
  // A text without a slash is returned whole: "/usr/bin/zsh" gives "zsh", and "fish" stays "fish".
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string RealPath(const std::string& path) {
  std::error_code ec;
  auto p = std::filesystem::canonical(path, ec);
  // Symlinks are resolved so two paths to one program compare equal; a path that cannot be
  // resolved is compared as given.
  return ec ? path : p.string();
}

std::string LoginShell() {
  const char* s = std::getenv("SHELL");
  return s ? std::string(s) : std::string();
}

}  // namespace

std::string getDefaultShell() {
  std::string login = LoginShell();
  if (!login.empty()) {
    if (auto p = platform::LookPath(login)) return *p;
  }
  if (platform::IsExecutableFile("/bin/bash")) return "/bin/bash";
  return "/bin/sh";
}

std::vector<ShellDescriptor> listLocalShells() {
  std::vector<ShellDescriptor> out;
  std::string login = LoginShell();
  std::string login_base, login_real;
  if (!login.empty()) {
    login_base = BaseName(login);
    std::string label = login_base;
    for (const auto& k : kKnown) {
      // An unknown shell keeps its base name as label.
      if (login_base == k.name) label = k.label;
    }
    auto path = platform::LookPath(login);
    // Empty when the login shell is not found, which turns off the same-file check below.
    login_real = path ? RealPath(*path) : std::string();
    out.push_back(ShellDescriptor{login, label + " (登录 shell)", path.value_or(""), path.has_value()});
  }
  for (const auto& k : kKnown) {
    if (k.name == login_base) continue;
    auto path = platform::LookPath(k.name);
    // Example: with $SHELL=/bin/sh linked to bash, sh is skipped by name and bash because its PATH
    // entry resolves to the same file.
    if (path && !login_real.empty() && RealPath(*path) == login_real) continue;
    out.push_back(ShellDescriptor{k.name, k.label, path.value_or(""), path.has_value()});
  }
  return out;
}

}  // namespace terminal
