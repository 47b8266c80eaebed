#include "ai/risk.h"

#include <re2/re2.h>
#include <re2/set.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include "ai/patterns.h"
#include "ai/shell_rate.h"
#include "core/json_bounded.h"

namespace ai {
namespace {

struct RiskRow {
  std::unique_ptr<RE2> re;
  RiskLevel level;
  const char* reason;
};

// A form the table cannot see through. When unless is set, the first group of a match is
// checked against it and a hit there means the match does not count (python -m json.tool
// reads data, not code).
struct OpaqueRow {
  std::unique_ptr<RE2> re;
  const char* reason;
  std::unique_ptr<RE2> unless;
};

struct Tables {
  std::vector<RiskRow> table;
  std::vector<OpaqueRow> opaque;
  // Every row of a table in one automaton: a command is scanned once per table, and only
  // the rows the scan names are looked at again (an "unless" row needs its group).
  std::unique_ptr<RE2::Set> table_set;
  std::unique_ptr<RE2::Set> opaque_set;
};

// All patterns of rows as one set, the row's index as the pattern's.
template <typename Row>
std::unique_ptr<RE2::Set> MustCompileSet(const std::vector<Row>& rows) {
  RE2::Options opts;
  opts.set_log_errors(false);
  opts.set_max_mem(16 << 20);  // the automaton of ~20 rows; past this a scan falls back
  auto set = std::make_unique<RE2::Set>(opts, RE2::UNANCHORED);
  for (const auto& r : rows) {
    std::string error;
    if (set->Add(r.re->pattern(), &error) < 0) {
      std::fprintf(stderr, "velmora: pattern does not compile in a set: %s: %s\n",
                   r.re->pattern().c_str(), error.c_str());
      std::abort();
    }
  }
  if (!set->Compile()) {
    std::fprintf(stderr, "velmora: pattern set does not compile\n");
    std::abort();
  }
  return set;
}

// The rows whose pattern occurs in text, in row order. A scan that cannot finish (the
// automaton ran out of its memory on an odd input) asks every row on its own instead.
template <typename Row>
std::vector<int> MatchingRows(const RE2::Set& set, const std::vector<Row>& rows,
                              std::string_view text) {
  std::vector<int> hits;
  RE2::Set::ErrorInfo info{};
  if (set.Match(re2::StringPiece(text.data(), text.size()), &hits, &info)) {
    std::sort(hits.begin(), hits.end());
    return hits;
  }
  hits.clear();
  if (info.kind == RE2::Set::kNoError) return hits;  // nothing matched
  for (size_t i = 0; i < rows.size(); ++i) {
    if (RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), *rows[i].re)) {
      hits.push_back(static_cast<int>(i));
    }
  }
  return hits;
}

// Where a word is read as the command to run: the start, after a separator or an opening
// bracket, after a keyword that runs the next word.
constexpr const char* kCommandPosition =
    R"((?:^|[;&|(){}\n`]|\$\(|\b(?:then|do|else|sudo|exec|env|nohup|command|builtin|time|nice|xargs)\s)\s*)";
// Shells and interpreters that run what they read on standard input.
constexpr const char* kPipePrefix =
    R"((?:^|[^|])\|\s*(?:sudo\s+(?:-\S+\s+)*)?(?:env\s+(?:\S+=\S*\s+)*)?(?:\S*/)?)";

const Tables& Get() {
  static const Tables tables = [] {
    Tables t;
    auto row = [&](RiskLevel level, const char* pattern, const char* reason) {
      t.table.push_back({MustCompile(pattern), level, reason});
    };
    using enum RiskLevel;
    row(kCritical, R"(rm\s+-[a-zA-Z]*[rf][a-zA-Z]*\s+/(\s|$))", "递归删除根目录");
    row(kCritical, R"(find\s+/(\s|-)[^|]*-delete\b)", "递归删除根目录下文件");
    row(kCritical, R"(mkfs\.\w+)", "格式化磁盘");
    row(kCritical, R"(dd\s+[^|]*of=/dev/)", "直接写块设备");
    row(kCritical, R"(>\s*/dev/(sd|nvme|vd|xvd|hd|mapper|disk))", "重定向覆盖磁盘设备");
    row(kCritical, R"(:\(\)\s*\{[^}]*\}\s*;\s*:)", "疑似 Fork 炸弹");
    row(kCritical, R"((curl|wget)[^|]*\|\s*(sudo\s+)?(ba)?sh)", "下载并直接执行远程脚本");
    row(kCritical, R"(\b(shutdown|reboot|poweroff|init\s+0)\b)", "关机/重启系统");
    row(kHigh, R"(\brm\s+-[a-zA-Z]*r)", "递归删除文件");
    row(kHigh, R"(\brm\s+)", "删除文件");
    row(kHigh, R"(\bfind\b[^|]*\s-delete\b)", "递归删除文件（find -delete）");
    row(kHigh, R"(\bfind\b[^|]*\s-exec(dir)?\s+(sudo\s+)?rm\b)", "find 嵌套执行删除");
    row(kHigh, R"(\bxargs\s+(sudo\s+)?rm\b)", "批量删除文件（xargs rm）");
    row(kHigh, R"(\bshred\b)", "不可恢复地擦除文件");
    row(kHigh, R"(\bkill\s+-9\b|\bkillall\b|\bpkill\b)", "强制杀进程");
    row(kHigh, R"(\bchmod\s+-R\b|\bchown\s+-R\b)", "递归修改权限/属主");
    row(kHigh, R"(\biptables\b|\bufw\b|\bfirewall-cmd\b)", "修改防火墙规则");
    row(kHigh, R"((?i)\bDROP\s+(TABLE|DATABASE)\b|\bDELETE\s+FROM\b|\bTRUNCATE\b)",
        "破坏性数据库操作");
    row(kHigh, R"(\bsystemctl\s+(stop|restart|disable)\b)", "停止/重启系统服务");
    row(kHigh, R"(>\s*/etc/)", "覆盖系统配置文件");
    row(kLow, R"(\b(mkdir|touch|cp|mv)\b)", "文件系统写操作");
    row(kLow, R"(\b(apt|yum|dnf|pip|npm)\s+(install|remove|uninstall)\b)", "安装/卸载软件包");

    auto opaque = [&](std::string pattern, const char* reason, const char* unless = nullptr) {
      t.opaque.push_back({MustCompile(pattern), reason, unless ? MustCompile(unless) : nullptr});
    };
    opaque(std::string(kPipePrefix) + R"((?:ba|z|da|k|c|tc|fi|a)?sh\b)",
           "管道输入交给 shell 执行，无法判断实际执行内容");
    opaque(std::string(kPipePrefix) +
               R"((?:python[0-9.]*|pypy[0-9.]*|perl|ruby|node|nodejs|php|lua)\b([^|;&]*))",
           "管道输入交给解释器执行，无法判断实际执行内容", R"((?:^|\s)-m\s)");
    opaque(std::string(kCommandPosition) + R"(eval\b)", "eval 执行动态拼接的命令");
    opaque(
        R"(\b(?:ba|z|da|k|fi)?sh\s+(?:-[a-zA-Z]+\s+)*-[a-zA-Z]*c[a-zA-Z]*\s+[^;&|]*(?:\$\(|`|\$\{|\$[A-Za-z_]))",
        "sh -c 执行由替换生成的命令");
    opaque(R"(\b(?:python[0-9.]*|pypy[0-9.]*)\s+(?:-[a-zA-Z]+\s+)*-[a-zA-Z]*c)"
           R"(|\bperl\s+(?:-[a-zA-Z0-9]+\s+)*-[a-zA-Z]*[eE])"
           R"(|\bruby\s+(?:-[a-zA-Z0-9]+\s+)*-[a-zA-Z]*e)"
           R"(|\bnode(?:js)?\s+(?:-\S+\s+)*(?:-[a-zA-Z]*[ep]\b|--eval\b|--print\b))"
           R"(|\bphp\s+(?:-\S+\s+)*-[a-zA-Z]*r)",
           "解释器执行内联代码");
    opaque(R"(\bbase(?:64|32)\b[^|;&]*\s(?:-[a-zA-Z]*[dD][a-zA-Z]*|--decode)\b[^|;&]*\|)"
           R"(|\bxxd\b[^|;&]*\s-[a-zA-Z]*r[a-zA-Z]*\b[^|;&]*\|)"
           R"(|\bopenssl\s+(?:enc|base64)\b[^|;&]*\s-d\b[^|;&]*\|)",
           "解码后的数据被继续传递");
    opaque(std::string(kCommandPosition) + R"((?:\$\(|`|\$\{|\$[A-Za-z_]))",
           "命令名由替换生成，无法判断实际执行的命令");
    t.table_set = MustCompileSet(t.table);
    t.opaque_set = MustCompileSet(t.opaque);
    return t;
  }();
  return tables;
}

// The highest level among the rows that match; at an equal level the earlier row's reason.
RiskResult RateByTable(std::string_view text) {
  const Tables& t = Get();
  RiskResult out;
  for (int i : MatchingRows(*t.table_set, t.table, text)) {
    const RiskRow& r = t.table[static_cast<size_t>(i)];
    if (r.level > out.level) {
      out.level = r.level;
      out.reason = r.reason;
    }
  }
  return out;
}

const char* OpaqueReason(std::string_view text) {
  const Tables& t = Get();
  for (int i : MatchingRows(*t.opaque_set, t.opaque, text)) {
    const OpaqueRow& r = t.opaque[static_cast<size_t>(i)];
    if (!r.unless) return r.reason;
    re2::StringPiece rest(text.data(), text.size());
    re2::StringPiece args;
    while (RE2::FindAndConsume(&rest, *r.re, &args)) {
      if (!RE2::PartialMatch(args, *r.unless)) return r.reason;
      if (rest.empty()) break;
    }
  }
  return nullptr;
}

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

bool StartsWithIfs(std::string_view s, size_t i, size_t* len) {
  // s[i] == '$'
  if (s.substr(i, 6) == "${IFS}") {
    *len = 6;
    return true;
  }
  if (s.substr(i, 4) == "$IFS") {
    char next = i + 4 < s.size() ? s[i + 4] : ' ';
    bool word = (next >= 'a' && next <= 'z') || (next >= 'A' && next <= 'Z') ||
                (next >= '0' && next <= '9') || next == '_';
    if (!word) {
      *len = 4;
      return true;
    }
  }
  return false;
}

}  // namespace

std::string_view RiskLevelName(int level) {
  switch (level) {
    case 0:
      return "safe";
    case 1:
      return "low";
    case 2:
      return "high";
    case 3:
      return "critical";
    default:
      return "unknown";
  }
}

std::string NormalizeCommand(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  auto blank = [&] {
    if (!out.empty() && out.back() != ' ') out.push_back(' ');
  };
  for (size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    size_t ifs = 0;
    if (c == '\'' || c == '"') continue;
    if (c == '\\') {
      if (i + 1 >= in.size()) break;
      char next = in[++i];
      if (next == '\n') continue;  // line continuation
      if (IsBlank(next)) {
        blank();
      } else {
        out.push_back(next);
      }
      continue;
    }
    if (c == '$' && StartsWithIfs(in, i, &ifs)) {
      blank();
      i += ifs - 1;
      continue;
    }
    if (IsBlank(c)) {
      blank();
      continue;
    }
    out.push_back(c);
  }
  while (!out.empty() && out.back() == ' ') out.pop_back();
  size_t start = 0;
  while (start < out.size() && out[start] == ' ') ++start;
  return out.substr(start);
}

RiskResult ClassifyCommand(std::string_view command) {
  // Invalid UTF-8 would make a byte match nothing at all; read it as U+FFFD like any other
  // character so negated classes such as [^|] still step over it.
  std::string text = core::Utf8Sanitize(command);
  std::string_view trimmed = TrimSpace(text);
  std::string normalized = NormalizeCommand(trimmed);

  RiskResult best = RateByTable(trimmed);
  RiskResult seen = RateByTable(normalized);
  if (seen.level > best.level) best = std::move(seen);

  if (best.level < RiskLevel::kHigh) {
    const char* reason = OpaqueReason(trimmed);
    if (!reason) reason = OpaqueReason(normalized);
    if (reason) {
      best.level = RiskLevel::kHigh;
      best.reason = reason;
    }
  }
  // The reading as the shell runs it; the table's rows keep their reason at an equal level.
  ShellRating shell = RateShellCommand(trimmed);
  if (shell.level > best.level) {
    best.level = shell.level;
    best.reason = std::move(shell.reason);
  }
  if (!shell.normalized.empty() && shell.normalized != trimmed) {
    best.normalized = std::move(shell.normalized);
  }
  return best;
}

void CompileRiskTables() { (void)Get(); }

bool HasControlChars(std::string_view command) {
  for (unsigned char c : command) {
    if ((c < 0x20 && c != '\t' && c != '\n') || c == 0x7f) return true;
  }
  return false;
}

}  // namespace ai
