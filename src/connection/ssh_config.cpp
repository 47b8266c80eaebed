/*
 * Reads an ssh client configuration through the caller's read and glob callbacks and turns it into
 * one Host record per concrete alias. Reader::File walks the main file and, at each Include line,
 * the files it names, recursively. It records blocks, options tagged with their block and
 * position, and the plain aliases from Host lines. Parse then evaluates, for each alias, the
 * options whose blocks apply, in reading order, so the first value read for a keyword wins. Bad
 * lines become issues and are skipped instead of failing the parse.
 */
#include "connection/ssh_config.h"

#include <algorithm>
#include <map>
#include <set>

#include "connection/host_glob.h"

namespace connection::ssh_config {
namespace {

std::string LowerText(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = AsciiLower(c);
  return out;
}

// The words of a line as ssh splits them: blanks separate, double or single quotes group, a
// word starting with '#' ends the line. None for an unterminated quote.
std::optional<std::vector<std::string>> Split(std::string_view line) {
  std::vector<std::string> words;
  size_t i = 0;
  while (true) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    // Only a word that begins with '#' ends the line; a#b stays one word.
    if (i >= line.size() || line[i] == '#') break;
    std::string w;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') {
      const char c = line[i];
      // Quotes group within a word: a"b c"d yields the single word ab cd, with the quote
      // characters removed.
      if (c == '"' || c == '\'') {
        const size_t end = line.find(c, i + 1);
        if (end == std::string_view::npos) return std::nullopt;
        w.append(line.substr(i + 1, end - i - 1));
        i = end + 1;
      } else {
        w.push_back(c);
        ++i;
      }
    }
    words.push_back(std::move(w));
  }
  return words;
}

// A Host or Match section; it applies only when its own condition and its whole parent chain hold,
// so a Host in an included file stays bounded by the block holding the Include.
struct Block {
  std::vector<std::string> patterns;  // Host patterns; empty: no condition of its own
  bool never = false;                 // Match blocks and Host lines without names
  int parent = -1;                    // the block an Include stood in
};

// One keyword line as read; its index in Reader::options is its position in reading order, with
// included files inline.
struct Option {
  std::string keyword;  // lower case
  std::vector<std::string> args;
  int block = 0;
  size_t file = 0;
  size_t line = 0;
};

struct Reader {
  Reader(const ReadFile& r, const Glob& g, std::string h, Config& o)
      : read(r), glob(g), home(std::move(h)), out(o) {}
  const ReadFile& read;
  const Glob& glob;
  std::string home;
  Config& out;
  std::vector<std::string> files;  // every file read, for issues
  // Block 0 is the section before any Host: no patterns, no parent, so it applies to every alias.
  std::vector<Block> blocks{Block{}};
  std::vector<Option> options;
  std::vector<std::string> aliases;
  std::set<std::string> seen_aliases;
  std::vector<std::string> stack;  // include chain, for loops
  size_t total = 0;
  bool too_many_hosts = false;

  void Issue(const std::string& file, size_t line, std::string msg) {
    if (out.issues.size() < 1000) out.issues.push_back({file, line, std::move(msg)});
  }

  std::string IncludePath(const std::string& word) const {
    if (word.starts_with("~/")) return home + word.substr(1);
    if (!word.empty() && word.front() == '/') return word;
    return home + "/.ssh/" + word;
  }

  void File(const std::string& path, int enclosing, size_t depth) {
    // Only files on the current include chain count as a loop: the chain is popped when a file
    // ends, so a file included twice in a row is read twice.
    if (std::find(stack.begin(), stack.end(), path) != stack.end()) {
      Issue(path, 0, "Include 形成循环，已跳过");
      return;
    }
    if (files.size() >= kMaxFiles) {
      Issue(path, 0, "Include 的文件过多，已跳过");
      return;
    }
    auto text = read(path);
    if (!text) {
      // Only the top-level file reports a read failure; an unreadable include is skipped silently.
      if (depth == 0) Issue(path, 0, "无法读取文件");
      return;
    }
    // A file that would push the running total past kMaxTotalBytes is skipped, while later smaller
    // ones may still fit.
    if (text->size() > kMaxFileBytes || total + text->size() > kMaxTotalBytes) {
      Issue(path, 0, "文件过大，已跳过");
      return;
    }
    total += text->size();
    files.push_back(path);
    stack.push_back(path);
    const size_t file_index = files.size() - 1;
    int block = enclosing;  // lines before the first Host belong to where the Include stood
    std::string_view rest = *text;
    size_t line_no = 0;
    while (!rest.empty()) {
      ++line_no;
      const size_t nl = rest.find('\n');
      std::string_view line = rest.substr(0, nl);
      rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      if (line.size() > kMaxLineBytes) {
        Issue(path, line_no, "行过长，已跳过");
        continue;
      }
      auto words = Split(line);
      if (!words) {
        Issue(path, line_no, "引号不成对，已跳过");
        continue;
      }
      if (words->empty()) continue;
      // "Keyword=value" and "Keyword = value".
      std::string first = (*words)[0];
      std::vector<std::string> args(words->begin() + 1, words->end());
      // "Port=22" gives Port with [22]; "Port = 22" gives ["=", "22"], whose lone "=" is then
      // erased; "Port =22" has its "=" stripped to [22].
      if (size_t eq = first.find('='); eq != std::string::npos) {
        std::string after = first.substr(eq + 1);
        first.resize(eq);
        if (!after.empty()) args.insert(args.begin(), after);
      } else if (!args.empty() && args.front().starts_with("=")) {
        args.front().erase(0, 1);
        if (args.front().empty()) args.erase(args.begin());
      }
      const std::string key = LowerText(first);
      if (key.empty()) {
        Issue(path, line_no, "无法识别的行，已跳过");
        continue;
      }
      if (key == "host") {
        Block b;
        // The parent is the enclosing block, not the current one: a Host ends the previous block
        // instead of nesting inside it.
        b.parent = enclosing;
        b.patterns = args;
        if (args.empty()) {
          b.never = true;
          Issue(path, line_no, "Host 缺少名称，该块已跳过");
        }
        blocks.push_back(std::move(b));
        block = static_cast<int>(blocks.size() - 1);
        for (const auto& a : args) {
          // Empty, negated and wildcard patterns are not concrete aliases.
          if (a.empty() || a.front() == '!' || a.find_first_of("*?") != std::string::npos) continue;
          if (seen_aliases.count(a)) continue;
          if (aliases.size() >= kMaxHosts) {
            if (!too_many_hosts) Issue(path, line_no, "主机数量超过上限，其余已跳过");
            too_many_hosts = true;
            continue;
          }
          seen_aliases.insert(a);
          aliases.push_back(a);
        }
        continue;
      }
      // Options after a Match line are kept under a never-applying block until the next Host or
      // Match.
      if (key == "match") {
        Block b;
        b.parent = enclosing;
        b.never = true;
        blocks.push_back(std::move(b));
        block = static_cast<int>(blocks.size() - 1);
        Issue(path, line_no, "Match 块不支持，已跳过");
        continue;
      }
      if (key == "include") {
        if (depth + 1 > kMaxIncludeDepth) {
          Issue(path, line_no, "Include 嵌套过深，已跳过");
          continue;
        }
        for (const auto& a : args) {
          // Each path the glob names is read in turn with the current block as its enclosing one,
          // so its options land at this point of the reading order.
          for (const auto& p : glob(IncludePath(a))) File(p, block, depth + 1);
        }
        continue;
      }
      if (key == "port") {
        int port = 0;
        // At most five digits, each checked: "22" gives 22, while "0", "65536" and "2a" are
        // rejected.
        bool ok = args.size() == 1 && !args[0].empty() && args[0].size() <= 5;
        for (char c : ok ? args[0] : std::string()) {
          if (c < '0' || c > '9') ok = false;
          if (ok) port = port * 10 + (c - '0');
        }
        if (!ok || port < 1 || port > 65535) {
          Issue(path, line_no, "Port 无效，已跳过");
          continue;
        }
      }
      if ((key == "hostname" || key == "user" || key == "proxyjump" || key == "forwardagent" ||
           key == "identityfile") &&
          args.empty()) {
        Issue(path, line_no, first + " 缺少取值，已跳过");
        continue;
      }
      // A valid Port falls through to here, as does any keyword not handled above.
      options.push_back({key, std::move(args), block, file_index, line_no});
    }
    stack.pop_back();
  }
};

// Block b applies when it is not never, its patterns match or are absent, and its parent applies;
// memo holds -1 unknown, 0 or 1, so each block is judged once per alias.
bool Applies(const std::vector<Block>& blocks, int b, std::string_view alias,
             std::vector<signed char>& memo) {
  if (b < 0) return true;
  if (memo[b] >= 0) return memo[b] == 1;
  const Block& blk = blocks[b];
  bool ok = !blk.never && (blk.patterns.empty() || MatchPatternList(alias, blk.patterns)) &&
            Applies(blocks, blk.parent, alias, memo);
  memo[b] = ok ? 1 : 0;
  return ok;
}

// Replaces %h with the alias and %% with %; any other % sequence or a trailing % is copied
// unchanged, so with alias db, "%h.lan" becomes "db.lan".
std::string ExpandHost(std::string_view value, std::string_view alias) {
  std::string out;
  for (size_t i = 0; i < value.size(); ++i) {
    if (value[i] == '%' && i + 1 < value.size()) {
      if (value[i + 1] == 'h') {
        out.append(alias);
        ++i;
        continue;
      }
      if (value[i + 1] == '%') {
        out.push_back('%');
        ++i;
        continue;
      }
    }
    out.push_back(value[i]);
  }
  return out;
}

}  // namespace

// A negated match returns false whatever its position, so "*.lan !db.lan" rejects db.lan; a list
// of only negated patterns never matches.
bool MatchPatternList(std::string_view name, const std::vector<std::string>& patterns) {
  bool positive = false;
  for (const auto& p : patterns) {
    if (!p.empty() && p.front() == '!') {
      if (HostGlobMatch(name, std::string_view(p).substr(1))) return false;
    } else if (HostGlobMatch(name, p)) {
      positive = true;
    }
  }
  return positive;
}

Config Parse(const std::string& path, const std::string& home, const ReadFile& read,
             const Glob& glob) {
  Config out;
  Reader r(read, glob, home, out);
  r.File(path, 0, 0);
  // Which options can apply to an alias: those of blocks whose patterns are plain names (no
  // wildcard, no negation) only when a pattern names the alias; those of all other blocks
  // always. Keeps thousands of one-alias blocks from making the evaluation quadratic.
  std::vector<std::vector<size_t>> options_of(r.blocks.size());
  for (size_t i = 0; i < r.options.size(); ++i) {
    if (r.options[i].block >= 0) options_of[r.options[i].block].push_back(i);
  }
  // Options of blocks that may match any alias (and of none), in file order.
  std::vector<size_t> general;
  for (size_t i = 0; i < r.options.size(); ++i) {
    if (r.options[i].block < 0) general.push_back(i);
  }
  std::map<std::string, std::vector<int>> named;  // lower-case name -> its plain-name blocks
  for (size_t b = 0; b < r.blocks.size(); ++b) {
    const Block& blk = r.blocks[b];
    // Options of never-applying blocks go to neither list and so are never candidates.
    if (blk.never) continue;
    const bool plain =
        !blk.patterns.empty() &&
        std::none_of(blk.patterns.begin(), blk.patterns.end(), [](const auto& p) {
          return p.empty() || p.front() == '!' || p.find_first_of("*?") != std::string::npos;
        });
    if (!plain) {
      general.insert(general.end(), options_of[b].begin(), options_of[b].end());
      continue;
    }
    for (const auto& p : blk.patterns) {
      auto& list = named[LowerText(p)];
      // A block naming one name twice, as in "Host web WEB", is listed once under it.
      if (list.empty() || list.back() != static_cast<int>(b)) list.push_back(static_cast<int>(b));
    }
  }
  std::sort(general.begin(), general.end());
  std::vector<signed char> memo;
  std::vector<size_t> candidates;
  for (const auto& alias : r.aliases) {
    // Whether a block applies depends on the alias, so the memo starts over for each.
    memo.assign(r.blocks.size(), -1);
    candidates = general;
    if (auto it = named.find(LowerText(alias)); it != named.end()) {
      for (int b : it->second) {
        candidates.insert(candidates.end(), options_of[b].begin(), options_of[b].end());
      }
      // Merged back into reading order, so first-wins follows file position, not block kind.
      std::sort(candidates.begin(), candidates.end());
    }
    Host h;
    h.alias = alias;
    std::set<std::string> skipped;
    bool agent_set = false;
    for (size_t i : candidates) {
      const Option& o = r.options[i];
      if (!Applies(r.blocks, o.block, alias, memo)) continue;
      const std::string& v = o.args.front();
      if (o.keyword == "hostname") {
        // Later values only keep the flag set; the first one read stays.
        if (!h.sets_host_name) h.host_name = ExpandHost(v, alias);
        h.sets_host_name = true;
      } else if (o.keyword == "port") {
        if (!h.sets_port) h.port = std::stoi(v);
        h.sets_port = true;
      } else if (o.keyword == "user") {
        if (!h.sets_user) h.user = v;
        h.sets_user = true;
      } else if (o.keyword == "identityfile") {
        // Identity files accumulate across blocks in order, each distinct value once.
        if (std::find(h.identity_files.begin(), h.identity_files.end(), v) ==
            h.identity_files.end()) {
          h.identity_files.push_back(v);
        }
        h.sets_identity_file = true;
      } else if (o.keyword == "proxyjump") {
        if (!h.sets_proxy_jump) h.proxy_jump = v;
        h.sets_proxy_jump = true;
      } else if (o.keyword == "forwardagent") {
        // Only a value that LowerText turns into "yes" enables forwarding; any other value
        // disables it.
        if (!agent_set) h.forward_agent = LowerText(v) == "yes";
        agent_set = true;
      } else if (skipped.insert(o.keyword).second) {
        h.unsupported.push_back(o.keyword);
      }
    }
    if (!h.sets_host_name) h.host_name = alias;
    out.hosts.push_back(std::move(h));
  }
  return out;
}

}  // namespace connection::ssh_config
