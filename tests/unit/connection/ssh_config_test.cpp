// The ssh_config reader: a config evaluated for every alias and compared field by field with
// what the real OpenSSH client says of the same file (`ssh -G -F file alias`), then the
// faults of an in-memory tree (Include loops and depth, relative includes, bad lines, bounds).
#include "connection/ssh_config.h"

#include <glob.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>

namespace {

namespace sc = connection::ssh_config;

// Reads the whole file as bytes into one string. A path that cannot be opened yields nullopt,
// which is how the parser learns that a file is missing rather than empty.
std::optional<std::string> ReadDisk(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Expands an Include pattern against the real disk. When glob reports no match or an error, the
// list stays empty, and globfree runs in both cases.
std::vector<std::string> GlobDisk(const std::string& pattern) {
  glob_t g{};
  std::vector<std::string> out;
  if (::glob(pattern.c_str(), 0, nullptr, &g) == 0) {
    for (size_t i = 0; i < g.gl_pathc; ++i) out.emplace_back(g.gl_pathv[i]);
  }
  globfree(&g);
  return out;
}

// `ssh -G` as key -> values (a key may repeat: identityfile).
std::multimap<std::string, std::string> SshG(const std::string& file, const std::string& alias) {
  // The config path and the alias are each put in single quotes for the shell. Stderr is discarded
  // so that only the key/value lines of ssh -G reach the pipe.
  std::string cmd = "ssh -G -F '" + file + "' '" + alias + "' 2>/dev/null";
  std::multimap<std::string, std::string> out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  // Each output line is "key value": the text before the first space is the key, and the rest,
  // spaces included, is the value. For example, "identityfile ~/.ssh/db_key" stores
  // "~/.ssh/db_key" under identityfile. Lines without a space are dropped.
  while (fgets(buf, sizeof buf, p)) {
    std::string line(buf);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    const size_t sp = line.find(' ');
    if (sp == std::string::npos) continue;
    out.emplace(line.substr(0, sp), line.substr(sp + 1));
  }
  pclose(p);
  return out;
}

// Returns the first value stored for a key, or "" when ssh -G printed no such key. An unset string
// field on the parser side therefore compares equal to an absent line.
std::string First(const std::multimap<std::string, std::string>& m, const std::string& k) {
  auto it = m.find(k);
  return it == m.end() ? "" : it->second;
}

TEST(SshConfig, AgreesWithSshDashG) {
  // The expected values come from running the client, so without one the test is skipped rather
  // than failed.
  if (std::system("command -v ssh >/dev/null 2>&1") != 0) GTEST_SKIP() << "no ssh client";
  char tmpl[] = "/tmp/velmora-sshcfg-XXXXXX";
  const std::string dir = mkdtemp(tmpl);
  // Passed to Parse as the home directory, so that "~" in the config resolves to the same place
  // the ssh client itself uses.
  const std::string pw_home = getpwuid(getuid())->pw_dir;  // where ssh looks for ~/.ssh
  const std::string main = dir + "/config";
  std::ofstream(dir + "/inc-a.conf") << "Host inc1\n  HostName included.example\n  Port 2022\n";
  std::ofstream(dir + "/inc-b.conf") << "Host inc2\n  User incuser\n";
  // The Include line comes first and uses an absolute glob, so inc1 and inc2 are expected ahead of
  // every Host block of the main file.
  std::ofstream(main) << "Include " << dir << "/inc-*.conf\n"
                      << R"(# aliases sharing a block; %h in HostName
Host web1 web2
  HostName %h.example.com
  User deploy
# first obtained value wins
Host web2
  Port 2200
  User ignored
Host db
  HostName 10.0.0.5
  ProxyJump bastion
  IdentityFile ~/.ssh/db_key
  IdentityFile ~/.ssh/db_key2
Host bastion
  HostName bastion.example.com
  Port=2222
Host far
  ProxyJump bastion,db
Host nojump
  ProxyJump none
  ForwardAgent no
Host "quoted"
  HostName "q.example"
Host *.prod !db.prod
  User produser
Host api.prod db.prod
  HostName 10.1.0.1
Match host foo
  User matched
Host *
  User defaultuser
  ForwardAgent yes
  ServerAliveInterval 30
)";
  auto cfg = sc::Parse(main, pw_home, ReadDisk, GlobDisk);
  std::vector<std::string> aliases;
  for (const auto& h : cfg.hosts) aliases.push_back(h.alias);
  // Only concrete names become aliases. "*", "*.prod" and the negated "!db.prod" are absent,
  // "quoted" appears without its quotes, and the Match block adds nothing.
  EXPECT_EQ(aliases, (std::vector<std::string>{"inc1", "inc2", "web1", "web2", "db", "bastion",
                                               "far", "nojump", "quoted", "api.prod", "db.prod"}));
  // The Match block is the only line reported; every other construct in the file parses without an
  // issue.
  ASSERT_EQ(cfg.issues.size(), 1u);
  EXPECT_EQ(cfg.issues[0].message, "Match 块不支持，已跳过");
  for (const auto& h : cfg.hosts) {
    SCOPED_TRACE(h.alias);
    const auto g = SshG(main, h.alias);
    ASSERT_FALSE(g.empty()) << "ssh -G gave nothing";
    EXPECT_EQ(h.host_name, First(g, "hostname"));
    EXPECT_EQ(std::to_string(h.port), First(g, "port"));
    EXPECT_EQ(h.user, First(g, "user"));
    // A stored "none" is an explicit no-jump, and ssh -G then prints no proxyjump line, so it is
    // mapped to "" before comparing.
    EXPECT_EQ(h.proxy_jump == "none" ? "" : h.proxy_jump, First(g, "proxyjump"));
    // An unset forward_agent counts as no. For nojump, the explicit no must win over the yes under
    // Host * because it is obtained first.
    EXPECT_EQ(h.forward_agent.value_or(false) ? "yes" : "no", First(g, "forwardagent"));
    // Identity files are compared only for hosts that set them, since otherwise ssh -G lists its
    // own default keys.
    if (h.sets_identity_file) {
      std::vector<std::string> want;
      for (auto [it, end] = g.equal_range("identityfile"); it != end; ++it)
        want.push_back(it->second);
      // ssh -G prints them as written ("~" kept), as they are stored.
      EXPECT_EQ(h.identity_files, want);
    }
  }
  // What the file set, for re-imports; what was not imported, per alias.
  const auto& db = cfg.hosts[4];
  // hosts[4] is db by the alias order checked above. db takes User only from Host *, yet sets_user
  // is true, so a value set by a wildcard block still counts as set by the file.
  EXPECT_TRUE(db.sets_host_name && db.sets_proxy_jump && db.sets_identity_file && db.sets_user);
  EXPECT_FALSE(db.sets_port);
  // ServerAliveInterval, obtained through Host *, is the one option of db listed as not imported,
  // under its lower-cased name.
  EXPECT_EQ(db.unsupported, std::vector<std::string>{"serveraliveinterval"});
  std::system(("rm -rf '" + dir + "'").c_str());
}

// An in-memory tree: files by path; globs match names literally or by a trailing '*'.
struct Tree {
  // Keyed by absolute path; a path absent from the map reads as a missing file.
  std::map<std::string, std::string> files;
  // The default path and the "/home/u" home stand for a user's ~/.ssh/config, so relative Includes
  // resolve under /home/u/.ssh.
  sc::Config Parse(const std::string& path = "/home/u/.ssh/config") {
    return sc::Parse(
        path, "/home/u",
        [this](const std::string& p) -> std::optional<std::string> {
          auto it = files.find(p);
          if (it == files.end()) return std::nullopt;
          return it->second;
        },
        [this](const std::string& pattern) {
          std::vector<std::string> out;
          const bool star = !pattern.empty() && pattern.back() == '*';
          for (const auto& [p, _] : files) {
            if (star ? p.starts_with(pattern.substr(0, pattern.size() - 1)) : p == pattern) {
              out.push_back(p);
            }
          }
          return out;
        });
  }
};

std::vector<std::string> Messages(const sc::Config& c) {
  std::vector<std::string> out;
  for (const auto& i : c.issues)
    out.push_back(i.file + ":" + std::to_string(i.line) + " " + i.message);
  return out;
}

TEST(SshConfig, FaultsAreReportedNotFatal) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> files;
    std::vector<std::string> aliases;
    std::vector<std::string> issues;
  };
  const std::string cfg = "/home/u/.ssh/config";
  const Case cases[] = {
      {"relative Include under ~/.ssh, glob",
       {{cfg, "Include conf.d/*\nHost a\n"},
        {"/home/u/.ssh/conf.d/x", "Host x\n"},
        {"/home/u/.ssh/conf.d/y", "Host y\n"}},
       {"x", "y", "a"},
       {}},
      {"Include loop",
       {{cfg, "Include other\nHost a\n"}, {"/home/u/.ssh/other", "Include config\nHost b\n"}},
       {"b", "a"},
       {cfg + ":0 Include 形成循环，已跳过"}},
      {"Include too deep",
       {{cfg, "Include d1\n"},
        {"/home/u/.ssh/d1", "Include d2\n"},
        {"/home/u/.ssh/d2", "Include d3\n"},
        {"/home/u/.ssh/d3", "Include d4\n"},
        {"/home/u/.ssh/d4", "Include d5\n"},
        {"/home/u/.ssh/d5", "Include d6\n"},
        {"/home/u/.ssh/d6", "Include d7\n"},
        {"/home/u/.ssh/d7", "Include d8\n"},
        {"/home/u/.ssh/d8", "Include d9\n"},
        {"/home/u/.ssh/d9", "Include d10\n"},
        {"/home/u/.ssh/d10", "Include d11\n"},
        {"/home/u/.ssh/d11", "Include d12\n"},
        {"/home/u/.ssh/d12", "Include d13\n"},
        {"/home/u/.ssh/d13", "Include d14\n"},
        {"/home/u/.ssh/d14", "Include d15\n"},
        {"/home/u/.ssh/d15", "Include d16\n"},
        {"/home/u/.ssh/d16", "Include d17\nHost deep\n"},
        {"/home/u/.ssh/d17", "Host deeper\n"}},
       {"deep"},
       {"/home/u/.ssh/d16:1 Include 嵌套过深，已跳过"}},
      {"bad lines",
       {{cfg, "Host\nHost a\n  Port abc\n  Port 70000\n  User \"open\n  HostName\nHost b\n"}},
       {"a", "b"},
       {cfg + ":1 Host 缺少名称，该块已跳过", cfg + ":3 Port 无效，已跳过",
        cfg + ":4 Port 无效，已跳过", cfg + ":5 引号不成对，已跳过",
        cfg + ":6 HostName 缺少取值，已跳过"}},
      {"a line of a megabyte",
       {{cfg, "Host a\n  User " + std::string(1 << 20, 'u') + "\nHost b\n"}},
       {"a", "b"},
       {cfg + ":2 行过长，已跳过"}},
      {"a file too big",
       {{cfg, std::string(sc::kMaxFileBytes + 1, '#')}},
       {},
       {cfg + ":0 文件过大，已跳过"}},
      {"missing file", {}, {}, {cfg + ":0 无法读取文件"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case builds a fresh tree from its own files. The missing-file case has none, so the top
    // config itself is unreadable.
    Tree t{c.files};
    auto got = t.Parse();
    std::vector<std::string> aliases;
    for (const auto& h : got.hosts) aliases.push_back(h.alias);
    EXPECT_EQ(aliases, c.aliases);
    // Issues are compared as an ordered list, so the parser must report them in the order the
    // lines are read.
    EXPECT_EQ(Messages(got), c.issues);
  }
  // Defaults apply to a port only through a valid line; a wildcard alias is not imported.
  Tree t{{{cfg, "Host *\n  Port 2200\nHost a\n  Port 70000\n"}}};
  auto got = t.Parse();
  ASSERT_EQ(got.hosts.size(), 1u);
  EXPECT_EQ(got.hosts[0].port, 2200);
}

}  // namespace
