/*
 * Plans and runs an import of ssh config hosts into the store. PlanSshImport works in passes over
 * the parsed hosts. It first checks each alias against the host form's bounds and parses its
 * ProxyJump list into hops. It then reconciles the chains so that middle hops get implied jump
 * hosts. Last, it walks each alias along its jump links so that jump hosts are emitted before the
 * hosts that use them, skipping faults, loops and whatever depends on them. ImportSshConfig reads
 * the file under a byte bound, passes ReadBounded and GlobDisk to the parser as its file reader
 * and pattern expander, and hands the planned hosts to the store.
 */
#include "bindings/ssh_config_import.h"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <set>

#include "bindings/host_bind.h"

namespace bindings {

namespace sc = connection::ssh_config;

namespace {

// One entry of a ProxyJump list. text keeps the original spelling for messages; user stays empty
// and port unset when the entry does not write them.
struct Hop {
  std::string text;  // as written
  std::string alias;
  std::string user;
  std::optional<int> port;
};

// "[user@]alias[:port]" (an "ssh://" prefix allowed); none when the port is not a port.
std::optional<Hop> ParseHop(std::string text) {
  Hop hop{text, {}, {}, {}};
  if (text.starts_with("ssh://")) text.erase(0, 6);
  // rfind takes the last '@', so "a@b@host" gives user "a@b" and alias "host".
  if (auto at = text.rfind('@'); at != std::string::npos) {
    hop.user = text.substr(0, at);
    text.erase(0, at + 1);
  }
  // A port is split off only when the rest does not start with '[', so a bracketed form keeps its
  // colons in the alias. "admin@jump:2222" gives alias "jump" and port 2222.
  if (auto colon = text.rfind(':');
      colon != std::string::npos && !text.empty() && text.front() != '[') {
    std::string p = text.substr(colon + 1);
    text.erase(colon);
    // The five-digit limit keeps stoi in range before the 1..65535 check. "0", "70000" and an
    // empty port after a trailing colon all reject the hop.
    if (p.empty() || p.size() > 5 ||
        !std::all_of(p.begin(), p.end(), [](char c) { return c >= '0' && c <= '9'; }))
      return {};
    int port = std::stoi(p);
    if (port < 1 || port > 65535) return {};
    hop.port = port;
  }
  hop.alias = text;
  return hop;
}

// Characters of UTF-8 text (bytes that do not continue a sequence).
size_t Chars(const std::string& s) {
  size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

// Empty fields are kept. "a,,b" gives three parts and "" gives one empty part; ParseHop turns an
// empty part into an empty alias, which the caller reports.
std::vector<std::string> SplitCommas(const std::string& s) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    size_t comma = s.find(',', start);
    out.push_back(s.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return out;
}

// The option names as ssh_config(5) writes them, for the notes.
std::string OptionName(const std::string& keyword) {
  // A keyword missing from the table is returned as the parser gave it.
  static const std::map<std::string, std::string> kNames = {
      {"proxycommand", "ProxyCommand"},
      {"localforward", "LocalForward"},
      {"remoteforward", "RemoteForward"},
      {"dynamicforward", "DynamicForward"},
      {"serveraliveinterval", "ServerAliveInterval"},
      {"serveralivecountmax", "ServerAliveCountMax"},
      {"stricthostkeychecking", "StrictHostKeyChecking"},
      {"userknownhostsfile", "UserKnownHostsFile"},
      {"identitiesonly", "IdentitiesOnly"},
      {"controlmaster", "ControlMaster"},
      {"controlpath", "ControlPath"},
      {"controlpersist", "ControlPersist"},
      {"compression", "Compression"},
      {"requesttty", "RequestTTY"},
      {"remotecommand", "RemoteCommand"},
      {"sendenv", "SendEnv"},
      {"setenv", "SetEnv"},
      {"certificatefile", "CertificateFile"},
  };
  auto it = kNames.find(keyword);
  return it == kNames.end() ? keyword : it->second;
}

}  // namespace

SshImportPlan PlanSshImport(const sc::Config& cfg, const std::string& default_user) {
  SshImportPlan plan;
  // emplace keeps the first host for an alias, so a later duplicate is never found through
  // by_alias.
  std::map<std::string, const sc::Host*> by_alias;
  for (const auto& h : cfg.hosts) by_alias.emplace(h.alias, &h);

  // Each alias's jump alias as its own ProxyJump names it ("" direct), and what went wrong.
  std::map<std::string, std::string> jump;
  // fault holds the first problem found for an alias. chains holds the parsed hops only for
  // aliases whose whole list parsed.
  std::map<std::string, std::string> fault;
  std::map<std::string, std::vector<Hop>> chains;
  for (const auto& h : cfg.hosts) {
    // Every alias starts out direct, so jump has an entry for each host, including those that fail
    // the checks below.
    jump[h.alias] = "";
    // The bounds the host form keeps, for what the file may hold past them.
    if (Chars(h.alias) > HostBind::kMaxNameChars) {
      fault[h.alias] = fmt::format("别名过长（最多 {} 个字符）", HostBind::kMaxNameChars);
      continue;
    }
    if (!h.identity_files.empty() &&
        h.identity_files.front().size() > HostBind::kMaxIdentityFileBytes) {
      fault[h.alias] =
          fmt::format("IdentityFile 路径过长（最多 {} 字节）", HostBind::kMaxIdentityFileBytes);
      continue;
    }
    // No ProxyJump, or the literal "none", leaves the alias direct.
    if (!h.sets_proxy_jump || h.proxy_jump == "none") continue;
    std::vector<Hop> hops;
    for (const auto& text : SplitCommas(h.proxy_jump)) {
      auto hop = ParseHop(text);
      if (!hop || hop->alias.empty()) {
        fault[h.alias] = fmt::format("ProxyJump 无法解析: {}", text);
        break;
      }
      auto it = by_alias.find(hop->alias);
      if (it == by_alias.end()) {
        fault[h.alias] = fmt::format("ProxyJump 指向的别名不存在: {}", hop->alias);
        break;
      }
      const sc::Host& target = *it->second;
      // A hop may only repeat the target's effective user (its own user, or default_user when it
      // sets none) and its port. Any other user or port faults the alias.
      if ((!hop->user.empty() && hop->user != (target.user.empty() ? default_user : target.user)) ||
          (hop->port && *hop->port != target.port)) {
        fault[h.alias] = fmt::format("ProxyJump {} 另指定了用户或端口，暂不支持", hop->text);
        break;
      }
      hops.push_back(*hop);
    }
    if (fault.contains(h.alias)) continue;
    // The last hop is the direct jump host; the earlier hops become jump hosts of the later ones
    // below. hops is non-empty here, because SplitCommas always yields at least one part and each
    // part was either pushed or faulted.
    jump[h.alias] = hops.back().alias;
    chains[h.alias] = std::move(hops);
  }
  // A chain "a,b" makes b jump through a, unless b names its own jump host; the first chain
  // that names b decides, and a chain that disagrees is not imported.
  std::map<std::string, std::string> implied;
  // Hosts are taken in file order, which is what makes the first chain that names a hop decide its
  // implied jump host.
  for (const auto& h : cfg.hosts) {
    auto it = chains.find(h.alias);
    if (it == chains.end()) continue;
    const auto& hops = it->second;
    for (size_t i = 0; i < hops.size(); ++i) {
      const std::string& hop = hops[i].alias;
      // For "ProxyJump a,b,c", a should be direct (want empty), b should jump via a, and c via b.
      const std::string want = i == 0 ? "" : hops[i - 1].alias;
      const sc::Host& hop_host = *by_alias.at(hop);
      std::string have;
      // A hop with its own ProxyJump keeps that jump (empty if it faulted). Otherwise an earlier
      // chain's implication applies. Otherwise this chain sets one, except for the first hop,
      // which stays as it is.
      if (hop_host.sets_proxy_jump && hop_host.proxy_jump != "none") {
        have = jump[hop];
      } else if (auto im = implied.find(hop); im != implied.end()) {
        have = im->second;
      } else if (i > 0) {
        implied[hop] = want;
        have = want;
      }
      // The first hop is never compared, so it may have a jump host of its own. try_emplace keeps
      // any fault found earlier.
      if (i > 0 && have != want) {
        fault.try_emplace(h.alias, fmt::format("ProxyJump 链中 {} 的跳板与其自身配置不一致", hop));
        break;
      }
    }
  }
  // Implied jumps enter jump only for hosts that set no ProxyJump of their own.
  for (auto& [alias, via] : implied) {
    const sc::Host& h = *by_alias.at(alias);
    if (!(h.sets_proxy_jump && h.proxy_jump != "none")) jump[alias] = via;
  }

  // Jump hosts first; a loop and everything that jumps into a skipped alias are skipped.
  enum class Mark { kNone, kVisiting, kDone };
  // mark makes each alias settle once across all visit calls. skipped lets a host see that its
  // jump host was left out.
  std::map<std::string, Mark> mark;
  std::set<std::string> skipped;
  auto skip = [&](const std::string& alias, std::string reason) {
    skipped.insert(alias);
    plan.skipped.push_back({alias, std::move(reason)});
  };
  // Walks from alias along the jump links until it meets a settled alias, a faulty one or a direct
  // one. It then settles the walked path from the far end back, so each jump host is pushed to
  // plan.hosts before the hosts that jump through it.
  std::function<void(const std::string&)> visit = [&](const std::string& alias) {
    std::vector<std::string> path;  // walked iteratively: chains may be long
    std::string cur = alias;
    while (mark[cur] == Mark::kNone) {
      mark[cur] = Mark::kVisiting;
      path.push_back(cur);
      // A faulty alias ends the walk even when jump names a host for it, since it may hold an
      // implied jump.
      if (fault.contains(cur) || jump[cur].empty()) break;
      cur = jump[cur];
    }
    // cur is where the walk stopped: an alias already done, one on this path (a loop), or
    // the last of path (direct or faulty).
    bool loop = mark[cur] == Mark::kVisiting && !(fault.contains(cur) || jump[cur].empty());
    for (auto it = path.rbegin(); it != path.rend(); ++it) {
      const std::string& a = *it;
      mark[a] = Mark::kDone;
      const sc::Host& h = *by_alias.at(a);
      if (loop) {
        skip(a, "ProxyJump 形成循环");
        if (a == cur) loop = false;  // hosts before the loop jump into a skipped alias
        continue;
      }
      if (auto f = fault.find(a); f != fault.end()) {
        skip(a, f->second);
        continue;
      }
      const std::string& via = jump[a];
      // Because the path is settled from its far end, via was already decided, either earlier in
      // this walk or in an earlier call.
      if (!via.empty() && skipped.contains(via)) {
        skip(a, fmt::format("跳板主机 {} 未导入", via));
        continue;
      }
      // The sets_* flags record which fields the file itself wrote, as opposed to values filled in
      // by default.
      store::SshImportHost out;
      out.alias = a;
      out.address = h.host_name;
      out.port = h.port;
      out.username = h.user.empty() ? default_user : h.user;
      // Only the first IdentityFile is imported; the extra ones are reported in the notes below.
      out.identity_file = h.identity_files.empty() ? "" : h.identity_files.front();
      out.jump_alias = via;
      out.sets_address = h.sets_host_name;
      out.sets_port = h.sets_port;
      out.sets_username = h.sets_user;
      out.sets_identity_file = h.sets_identity_file;
      // A jump implied by another host's chain counts as set, even though this host's own entry
      // names none.
      out.sets_jump = h.sets_proxy_jump || implied.contains(a);
      // An unset ForwardAgent imports as false, with sets_forward_agent false.
      out.forward_agent = h.forward_agent.value_or(false);
      out.sets_forward_agent = h.forward_agent.has_value();
      plan.hosts.push_back(std::move(out));

      std::vector<std::string> left_out;
      for (const auto& k : h.unsupported) left_out.push_back(OptionName(k));
      if (h.identity_files.size() > 1) left_out.push_back("IdentityFile（仅导入第一个）");
      if (!left_out.empty()) {
        std::string joined;
        for (const auto& o : left_out) joined += (joined.empty() ? "" : ", ") + o;
        plan.notes.push_back({a, "未导入的选项: " + joined});
      }
    }
  };
  // visit returns at once for aliases already marked, so calling it in file order settles each
  // alias once.
  for (const auto& h : cfg.hosts) visit(h.alias);

  // Parser issues become notes with an empty alias, and they include the line number when it is
  // nonzero.
  for (const auto& issue : cfg.issues) {
    plan.notes.push_back({"", issue.line
                                  ? fmt::format("{}:{}: {}", issue.file, issue.line, issue.message)
                                  : fmt::format("{}: {}", issue.file, issue.message)});
  }
  return plan;
}

namespace {

// Reads at most one byte past the parser's bound, so an oversized file is seen as such.
std::optional<std::string> ReadBounded(const std::string& path) {
  std::error_code ec;
  // Only regular files are read, so a directory or a missing path gives nullopt.
  if (!std::filesystem::is_regular_file(path, ec)) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  // Sized by the file (which may still grow while read), never past the bound.
  const auto size = std::filesystem::file_size(path, ec);
  // size + 1 asks for one byte past the file's size, so that growth shows, and is capped at
  // kMaxFileBytes + 1. A size error reads up to the cap. gcount then trims the buffer to what was
  // actually read, so an empty file gives "".
  std::string text(ec ? sc::kMaxFileBytes + 1
                      : static_cast<size_t>(std::min<uintmax_t>(size + 1, sc::kMaxFileBytes + 1)),
                   '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<size_t>(in.gcount()));
  return text;
}

bool HasGlob(const std::string& s) { return s.find_first_of("*?") != std::string::npos; }

// The paths a pattern names, component by component, sorted; a name without * or ? names
// itself. Bounded by the parser's file count.
std::vector<std::string> GlobDisk(const std::string& pattern) {
  // A name without wildcards is returned as it is, even if it does not exist; the existence filter
  // below applies only to glob results.
  if (!HasGlob(pattern)) return {pattern};
  namespace fs = std::filesystem;
  std::vector<std::string> parts;
  // Empty components are dropped, so "a//b/" yields "a" and "b". A leading '/' is kept as the "/"
  // root in found.
  size_t start = pattern.front() == '/' ? 1 : 0;
  while (start <= pattern.size()) {
    size_t slash = pattern.find('/', start);
    if (slash == std::string::npos) slash = pattern.size();
    if (slash > start) parts.push_back(pattern.substr(start, slash - start));
    start = slash + 1;
  }
  // found holds every path matched so far; "" stands for the current directory, which is listed as
  // ".".
  std::vector<std::string> found = {pattern.front() == '/' ? "/" : ""};
  for (size_t i = 0; i < parts.size(); ++i) {
    std::vector<std::string> next;
    for (const auto& base : found) {
      auto join = [&](const std::string& name) {
        return base.empty() ? name : base == "/" ? "/" + name : base + "/" + name;
      };
      // A literal component is appended without checking that it exists; the final filter removes
      // the dead ends.
      if (!HasGlob(parts[i])) {
        next.push_back(join(parts[i]));
        continue;
      }
      std::error_code ec;
      for (fs::directory_iterator it(base.empty() ? "." : base, ec), end; !ec && it != end;
           it.increment(ec)) {
        std::string name = it->path().filename().string();
        // Dot files match only when the pattern component itself starts with '.'.
        if (name.starts_with('.') && !parts[i].starts_with('.')) continue;
        if (sc::MatchPatternList(name, {parts[i]})) next.push_back(join(name));
        // Stops listing this directory once next holds more than kMaxFiles paths.
        if (next.size() > sc::kMaxFiles) break;
      }
    }
    found = std::move(next);
  }
  std::error_code ec;
  // A path whose existence check fails with an error counts as absent.
  std::erase_if(found, [&](const std::string& p) { return !fs::exists(p, ec); });
  std::sort(found.begin(), found.end());
  return found;
}

}  // namespace

core::Result<store::SshImportResult> ImportSshConfig(const std::string& path,
                                                     const std::string& home,
                                                     const std::string& default_user) {
  const std::string file = path.empty() ? home + "/.ssh/config" : path;
  // This first read only serves to fail early with a message naming the file; the parser reads the
  // file again through ReadBounded.
  if (!ReadBounded(file)) {
    return core::Fail(fmt::format("无法读取 SSH 配置文件: {}", file));
  }
  auto cfg = sc::Parse(file, home, ReadBounded, GlobDisk);
  auto plan = PlanSshImport(cfg, default_user);
  store::SshImportResult result;
  result.skipped = std::move(plan.skipped);
  result.notes = std::move(plan.notes);
  // On failure the store's error is returned, and the skipped entries and notes gathered so far
  // are dropped.
  if (auto s = store::ImportSshHosts(plan.hosts, result); !s) return std::unexpected(s.error());
  return result;
}

}  // namespace bindings
