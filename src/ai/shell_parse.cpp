/*
 * Parses a shell command line into a Script using a hand-written lexer and a recursive-descent
 * parser over bash-like syntax. The Script records each simple command with its assignments, words
 * and redirections, notes which commands read from or write into a pipe, and carries a normalized
 * one-line rendering. Every Word keeps a mask parallel to its value: 'u' for unquoted text, 'q'
 * for quoted or escaped text, 'x' for expansions. The mask decides what counts as a glob, a
 * reserved word, an assignment or an expandable brace. A Budget shared with nested parsers caps
 * bytes, total work, tokens and depth, and the first failure clears Script::ok and stops all
 * reading.
 */
#include "ai/shell_parse.h"

#include <algorithm>
#include <cctype>
#include <string>
#include <utility>

namespace ai::shell {
namespace {

bool IsNameStart(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool IsNameChar(char c) { return IsNameStart(c) || (c >= '0' && c <= '9'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
// Blanks, newline and the operator characters; any of these ends an unquoted word.
constexpr bool IsMeta(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == ';' || c == '&' || c == '|' || c == '(' ||
         c == ')' || c == '<' || c == '>';
}

// The characters that read as themselves outside quotes and end no word.
struct PlainTable {
  // Indexed by the byte as unsigned char, so bytes 0x80 to 0xFF (UTF-8 text) count as plain.
  bool bits[256] = {};
  constexpr PlainTable() {
    for (int i = 0; i < 256; ++i) {
      const char c = static_cast<char>(i);
      // A byte is plain when it is no meta character, NUL, backslash, quote, $ or backquote.
      bits[i] =
          !IsMeta(c) && c != '\0' && c != '\\' && c != '\'' && c != '"' && c != '$' && c != '`';
    }
  }
};
// Built at compile time, so the table costs no start-up work and needs no locking.
constexpr PlainTable kPlain{};

// Operators, longest first so the first hit is the longest.
constexpr std::string_view kOps[] = {";;&", "&>>", "<<<", "<<-", "&&", "||", ";;", ";&",
                                     "|&",  "&>",  "<<",  "<>",  "<&", ">>", ">&", ">|",
                                     ";",   "|",   "&",   "(",   ")",  "<",  ">"};

// Equality of short texts (operators, reserved words), compared in place.
bool SameText(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t k = 0; k < a.size(); ++k) {
    if (a[k] != b[k]) return false;
  }
  return true;
}

bool IsRedirOp(std::string_view op) {
  // Every redirection operator starts with < or >, or is &> or &>>.
  if (op.empty() || (op[0] != '<' && op[0] != '>' && op[0] != '&')) return false;
  // && also starts with & but is not listed, so the first-byte test above only filters early.
  return op == "<" || op == ">" || op == ">>" || op == ">|" || op == "<>" || op == "<&" ||
         op == ">&" || op == "&>" || op == "&>>" || op == "<<" || op == "<<-" || op == "<<<";
}

// Keeps value and mask the same length: each appended byte gets one mask byte.
void Push(Word& w, char c, char m) {
  w.value.push_back(c);
  w.mask.push_back(m);
}
void Push(Word& w, std::string_view s, char m) {
  w.value.append(s);
  w.mask.append(s.size(), m);
}

// Code points above U+10FFFF become U+FFFD; the branch is chosen by size, from one byte below 0x80
// up to four bytes from 0x10000.
void AppendUtf8(std::string& out, unsigned long cp) {
  if (cp > 0x10FFFF) cp = 0xFFFD;
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// The -1 for a non-hex character ends the digit loop in ReadAnsiC.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Characters that need no quoting when a quoted run is rendered; bytes >= 0x80 count as safe, so
// UTF-8 text stays unquoted.
bool SafeBare(char c) {
  return IsNameChar(c) || c == '.' || c == '/' || c == ':' || c == ',' || c == '@' || c == '%' ||
         c == '+' || c == '=' || c == '-' || static_cast<unsigned char>(c) >= 0x80;
}

// Renders a word back as shell text, one run of equal mask at a time. 'u' and 'x' runs are copied
// raw. A 'q' run is single-quoted only when it holds a character outside SafeBare, and each '
// inside becomes '\''. Example: quoted it's renders as 'it'\''s', while quoted abc renders as abc.
// An empty word renders as '' so it still takes up a word position.
std::string RenderWord(const Word& w) {
  if (w.value.empty()) return "''";
  std::string out;
  size_t i = 0;
  while (i < w.value.size()) {
    const char m = w.mask[i];
    size_t j = i;
    while (j < w.value.size() && w.mask[j] == m) ++j;
    std::string_view run(w.value.data() + i, j - i);
    if (m == 'q' && !std::all_of(run.begin(), run.end(), SafeBare)) {
      out.push_back('\'');
      for (char c : run) {
        if (c == '\'') {
          out.append("'\\''");
        } else {
          out.push_back(c);
        }
      }
      out.push_back('\'');
    } else {
      out.append(run);
    }
    i = j;
  }
  return out;
}

// One lexed token. fd holds the leading digits of a redirection such as 2> and stays -1 otherwise.
// op points into the static kOps, so it outlives the source text.
struct Tok {
  enum Kind { kEnd, kWord, kOp, kNewline } kind = kEnd;
  std::string_view op;
  Word word;
  int fd = -1;
};

// Reads s_ with the cursor p_, appends commands to the shared Script and charges the shared
// Budget. Nested $( ) and <( ) are parsed in place by the same object. Backquote bodies and
// expanding here-document bodies get a new Parser over a decoded copy, one level deeper.
class Parser {
 public:
  Parser(std::string_view src, Script& out, Budget& budget, int depth, bool render = true)
      : s_(src), out_(out), b_(budget), depth_(depth), render_(render) {
    // Each parser adds its text size to work, so text that is read again by a nested parser counts
    // again toward max_work. A failure in the constructor leaves p_ at the end, so Run returns at
    // once.
    b_.work += src.size();
    if (src.size() > b_.limits.max_bytes) {
      Fail("text too long");
    } else if (b_.work > b_.limits.max_work) {
      Fail("too much nested text");
    } else if (depth > b_.limits.max_depth) {
      Fail("nesting too deep");
    }
  }

  // The whole text as one list; returns its rendering.
  std::string Run() {
    ParseList();
    // At top level, any token ParseList stopped at, such as a stray ) or fi, is an error.
    if (ok() && Peek().kind != Tok::kEnd) Fail("unexpected token");
    // norm_ is moved out, so a second call would return an empty rendering.
    return std::move(norm_);
  }

  // The text as the body of a here-document: only $… and `…` matter.
  void RunHereDocBody() {
    Word scratch;
    // With end '\0' only the end of the text stops the read, and quotes are ordinary bytes. The
    // Word is thrown away: the read only checks nested substitutions and charges the budget for
    // them.
    ReadDoubleQuoted(scratch, '\0');
  }

 private:
  bool ok() const { return out_.ok; }
  // Only the first error is kept. Moving p_ to the end and dropping the peeked token makes every
  // later Lex return kEnd, so callers unwind without checking each step.
  void Fail(const char* why) {
    if (out_.ok) {
      out_.ok = false;
      out_.error = why;
    }
    p_ = s_.size();
    has_peek_ = false;
  }
  // Returns '\0' past the end, so look-ahead needs no bounds checks; a NUL byte inside the text is
  // rejected by the lexer.
  char At(size_t i) const { return i < s_.size() ? s_[i] : '\0'; }

  // Guards the nesting of one construct.
  struct Nest {
    Parser& p;
    // The destructor undoes the count even after Fail, keeping depth_ balanced on every return
    // path.
    explicit Nest(Parser& parser) : p(parser) {
      if (++p.depth_ > p.b_.limits.max_depth) p.Fail("nesting too deep");
    }
    ~Nest() { --p.depth_; }
  };

  // ---- output ----
  void Render(std::string_view piece) {
    if (!render_) return;
    // A space goes between pieces except after a newline or before one, so the rendering keeps the
    // line breaks and otherwise puts one space between tokens.
    if (!norm_.empty() && norm_.back() != '\n' && piece != "\n") norm_.push_back(' ');
    norm_.append(piece);
  }
  void Render(const Tok& t) {
    if (!render_) return;
    switch (t.kind) {
      case Tok::kWord:
        Render(RenderWord(t.word));
        break;
      case Tok::kOp:
        // A redirection with a descriptor is rendered joined, as in 2>.
        if (t.fd >= 0) {
          Render(std::to_string(t.fd) + std::string(t.op));
        } else {
          Render(t.op);
        }
        break;
      case Tok::kNewline:
        Render("\n");
        break;
      case Tok::kEnd:
        break;
    }
  }

  // ---- lexer ----
  void SkipBlanks() {
    // Besides blanks, this skips backslash-newline and # comments up to the newline, which stays a
    // token. It runs only between tokens, so the # in a#b stays part of that word.
    while (p_ < s_.size()) {
      const char c = s_[p_];
      if (c == ' ' || c == '\t') {
        ++p_;
      } else if (c == '\\' && At(p_ + 1) == '\n') {
        p_ += 2;
      } else if (c == '#') {
        while (p_ < s_.size() && s_[p_] != '\n') ++p_;
      } else {
        break;
      }
    }
  }

  // Returns kEnd on failure and at the end of the text; reaching the end while here-documents
  // still wait for a body is an error.
  Tok Lex() {
    Tok t;
    if (!ok()) return t;
    SkipBlanks();
    if (p_ >= s_.size()) {
      if (!heredocs_.empty()) Fail("unterminated here-document");
      return t;
    }
    // Only real tokens are counted, not the end marker.
    if (++tokens_ > b_.limits.max_tokens) {
      Fail("too many words");
      return t;
    }
    const char c = s_[p_];
    if (c == '\0') {
      Fail("NUL byte");
      return t;
    }
    if (c == '\n') {
      ++p_;
      t.kind = Tok::kNewline;
      // A here-document body starts on the line after its operator, so bodies are read as soon as
      // the newline ending that line is lexed.
      ReadHereDocs();
      return t;
    }
    size_t q = p_;
    // Up to 9 digits directly before < or > form a descriptor, as in 2> or 10<; the cap keeps stoi
    // below int overflow. Digits before <( or before any other character are put back and read as
    // a word.
    if (IsDigit(c)) {
      while (q < s_.size() && IsDigit(s_[q]) && q - p_ < 9) ++q;
      if ((At(q) == '<' || At(q) == '>') && At(q + 1) != '(') {
        t.fd = std::stoi(std::string(s_.substr(p_, q - p_)));
      } else {
        q = p_;
      }
    }
    // <( and >( are process substitutions, read by ReadWord as part of a word rather than as
    // operators.
    const bool procsub = (At(q) == '<' || At(q) == '>') && At(q + 1) == '(';
    const char first = At(q);
    if (!procsub && (first == ';' || first == '&' || first == '|' || first == '(' || first == ')' ||
                     first == '<' || first == '>')) {
      for (std::string_view op : kOps) {
        // kOps is ordered longest first, so ";;&" is tried before ";;", which is tried before ";".
        if (op[0] == first && SameText(s_.substr(q, op.size()), op)) {
          p_ = q + op.size();
          t.kind = Tok::kOp;
          t.op = op;
          return t;
        }
      }
    }
    t.fd = -1;
    t.kind = Tok::kWord;
    t.word = ReadWord();
    return t;
  }

  // A single token of look-ahead; after Next moves it out, the next Peek lexes a new token.
  Tok& Peek() {
    if (!has_peek_) {
      Tok t = Lex();
      peek_ = std::move(t);
      has_peek_ = true;
    }
    return peek_;
  }
  // render false consumes a token without writing it, as ParseSimple does for the command word it
  // renders itself after brace expansion.
  Tok Next(bool render = true) {
    Peek();
    has_peek_ = false;
    Tok t = std::move(peek_);
    if (render) Render(t);
    return t;
  }

  // Joins consecutive pieces into one Word until an unquoted meta character: plain runs, quotes,
  // escapes and expansions. respelled records that quoting or escaping changed how the word is
  // written.
  Word ReadWord() {
    Word w;
    while (ok() && p_ < s_.size()) {
      const char c = s_[p_];
      if (IsMeta(c)) {
        // <( or >( inside a word: the list is parsed recursively and stored as one 'x' run holding
        // its rendering.
        if ((c == '<' || c == '>') && At(p_ + 1) == '(') {
          p_ += 2;
          std::string sub = ParseNested();
          Push(w, std::string(1, c) + "(" + sub + ")", 'x');
          continue;
        }
        // ( continues the word as an extglob only right after an unquoted @ ! + * or ?; otherwise
        // it ends the word.
        if (c == '(' && !w.value.empty() && w.mask.back() == 'u' &&
            (w.value.back() == '@' || w.value.back() == '!' || w.value.back() == '+' ||
             w.value.back() == '*' || w.value.back() == '?')) {
          ReadExtGlob(w);
          continue;
        }
        break;
      }
      switch (c) {
        case '\0':
          Fail("NUL byte");
          break;
        case '\\':
          // Backslash-newline vanishes and a lone trailing backslash is dropped. Any other escaped
          // byte becomes one 'q' byte, so \rm reads as rm with a quoted r.
          if (At(p_ + 1) == '\n') {
            p_ += 2;
          } else if (p_ + 1 >= s_.size()) {
            ++p_;
          } else {
            Push(w, s_[p_ + 1], 'q');
            w.respelled = true;
            p_ += 2;
          }
          break;
        case '\'': {
          // Single quotes allow no escapes: the body runs to the next ' and is stored as 'q'.
          const size_t end = s_.find('\'', p_ + 1);
          if (end == std::string_view::npos) {
            Fail("unterminated single quote");
            break;
          }
          Push(w, s_.substr(p_ + 1, end - p_ - 1), 'q');
          w.respelled = true;
          p_ = end + 1;
          break;
        }
        case '"':
          ++p_;
          w.respelled = true;
          ReadDoubleQuoted(w, '"');
          break;
        case '$':
          ReadDollar(w, false);
          break;
        case '`':
          ReadBackquote(w);
          break;
        default: {
          // A run of plain characters at once.
          size_t q = p_ + 1;
          while (q < s_.size() && IsPlain(s_[q])) ++q;
          // No plain byte is a meta character, so the run stops exactly where the outer loop
          // would.
          Push(w, s_.substr(p_, q - p_), 'u');
          p_ = q;
        }
      }
    }
    return w;
  }

  // A character that reads as itself outside quotes and ends no word: one table look-up.
  static bool IsPlain(char c) { return kPlain.bits[static_cast<unsigned char>(c)]; }

  // @(…) !(…) and friends: the parenthesised part is pattern text.
  void ReadExtGlob(Word& w) {
    // Entered with p_ on the '(' and level at 0, so the pattern ends at the ) that brings level
    // back to 0. Example: @(a|(b)) stops after the last ). Quotes inside are copied as plain
    // bytes.
    int level = 0;
    while (p_ < s_.size()) {
      const char c = s_[p_];
      if (c == '\0') return Fail("NUL byte");
      if (c == '\n') return Fail("newline in a pattern");
      if (c == '(') ++level;
      if (c == ')' && --level == 0) {
        Push(w, c, 'u');
        ++p_;
        return;
      }
      Push(w, c, 'u');
      ++p_;
    }
    Fail("unterminated pattern");
  }

  // Text in double quotes (end '"') or a here-document body (end '\0': to the end).
  void ReadDoubleQuoted(Word& w, char end) {
    while (ok() && p_ < s_.size()) {
      const char c = s_[p_];
      if (end && c == end) {
        ++p_;
        return;
      }
      // In a here-document body (end '\0') a NUL byte is just another byte and joins the run
      // below.
      if (c == '\0' && end) return Fail("NUL byte");
      // A backslash escapes only $, `, \, the end quote and a newline; before any other byte it
      // stays literal, so "a\b" keeps both bytes.
      if (c == '\\') {
        const char n = At(p_ + 1);
        if (n == '\n') {
          p_ += 2;
        } else if (n == '$' || n == '`' || n == '\\' || (end && n == end)) {
          Push(w, n, 'q');
          p_ += 2;
        } else {
          Push(w, c, 'q');
          ++p_;
        }
        continue;
      }
      if (c == '$') {
        ReadDollar(w, true);
        continue;
      }
      if (c == '`') {
        ReadBackquote(w);
        continue;
      }
      // A run of characters that read as themselves at once.
      size_t q = p_ + 1;
      while (q < s_.size()) {
        const char d = s_[q];
        if (d == '\\' || d == '$' || d == '`' || (end && (d == end || d == '\0'))) break;
        ++q;
      }
      Push(w, s_.substr(p_, q - p_), 'q');
      p_ = q;
    }
    // Running out before the closing quote is an error only for real double quotes; a
    // here-document body ends at the end of the text.
    if (end && ok()) Fail("unterminated double quote");
  }

  // Reads one $ form with p_ on the '$'; quoted means inside double quotes, where $'…' and $"…"
  // are not special. Expansions are stored raw with mask 'x', and their insides are checked by the
  // scan functions. A $ that starts nothing, as in "$ " or "$/", is a literal $.
  void ReadDollar(Word& w, bool quoted) {
    const size_t start = p_;
    const char n = At(p_ + 1);
    if (n == '\'' && !quoted) {
      p_ += 2;
      ReadAnsiC(w);
      w.respelled = true;
      return;
    }
    if (n == '"' && !quoted) {
      p_ += 2;
      w.respelled = true;
      ReadDoubleQuoted(w, '"');
      return;
    }
    // $(( is tested before $(, so arithmetic is never parsed as a command list.
    if (n == '(' && At(p_ + 2) == '(') {
      p_ += 3;
      ScanArithmetic();
      Push(w, s_.substr(start, p_ - start), 'x');
      return;
    }
    if (n == '(') {
      p_ += 2;
      std::string sub = ParseNested();
      // The substitution is stored as its normalized rendering, not the source bytes, so $(  rm
      // -rf ) reads as $(rm -rf).
      Push(w, "$(" + sub + ")", 'x');
      return;
    }
    if (n == '{') {
      p_ += 2;
      ScanBraceParameter();
      Push(w, s_.substr(start, p_ - start), 'x');
      return;
    }
    // $[ ] ends at the first ], and nothing inside it is parsed.
    if (n == '[') {
      const size_t end = s_.find(']', p_ + 2);
      if (end == std::string_view::npos) return Fail("unterminated $[");
      p_ = end + 1;
      Push(w, s_.substr(start, p_ - start), 'x');
      return;
    }
    if (IsNameStart(n)) {
      p_ += 2;
      while (p_ < s_.size() && IsNameChar(s_[p_])) ++p_;
      Push(w, s_.substr(start, p_ - start), 'x');
      return;
    }
    // Special and positional parameters take one character: $10 is $1 followed by a plain 0.
    if (IsDigit(n) || (n && std::string_view("@*#?$!-").find(n) != std::string_view::npos)) {
      p_ += 2;
      Push(w, s_.substr(start, 2), 'x');
      return;
    }
    // A lone $ takes the mask of its surroundings: 'u' outside quotes, 'q' inside.
    Push(w, '$', quoted ? 'q' : 'u');
    ++p_;
  }

  // $'…' with its escapes, after the opening quote.
  void ReadAnsiC(Word& w) {
    // Decodes $'…' into the bytes the shell would see before storing them as 'q', so $'\x72m'
    // reads as rm.
    std::string v;
    while (p_ < s_.size()) {
      const char c = s_[p_];
      if (c == '\0') return Fail("NUL byte");
      if (c == '\'') {
        ++p_;
        Push(w, v, 'q');
        return;
      }
      // A backslash as the last byte is kept as a literal backslash.
      if (c != '\\' || p_ + 1 >= s_.size()) {
        v.push_back(c);
        ++p_;
        continue;
      }
      const char e = s_[p_ + 1];
      p_ += 2;
      switch (e) {
        case 'a':
          v.push_back('\a');
          break;
        case 'b':
          v.push_back('\b');
          break;
        case 'e':
        case 'E':
          v.push_back('\x1b');
          break;
        case 'f':
          v.push_back('\f');
          break;
        case 'n':
          v.push_back('\n');
          break;
        case 'r':
          v.push_back('\r');
          break;
        case 't':
          v.push_back('\t');
          break;
        case 'v':
          v.push_back('\v');
          break;
        case 'c':
          // \cX yields X & 0x1F, so \cA is byte 1; at the end of the text nothing is added.
          if (p_ < s_.size()) v.push_back(static_cast<char>(s_[p_++] & 0x1f));
          break;
        case 'x':
        case 'u':
        case 'U': {
          const int max = e == 'x' ? 2 : e == 'u' ? 4 : 8;
          unsigned long cp = 0;
          int k = 0;
          while (k < max && p_ < s_.size() && HexValue(s_[p_]) >= 0) {
            cp = cp * 16 + static_cast<unsigned long>(HexValue(s_[p_++]));
            ++k;
          }
          if (k == 0) {
            v.push_back('\\');
            v.push_back(e);
          } else if (e == 'x') {
            v.push_back(static_cast<char>(cp));
          } else {
            AppendUtf8(v, cp);
          }
          break;
        }
        default:
          // Up to three octal digits; & 0xff keeps the result in one byte, so \777 (511) is stored
          // as 0xFF.
          if (e >= '0' && e <= '7') {
            unsigned cp = static_cast<unsigned>(e - '0');
            for (int k = 0; k < 2 && p_ < s_.size() && s_[p_] >= '0' && s_[p_] <= '7'; ++k) {
              cp = cp * 8 + static_cast<unsigned>(s_[p_++] - '0');
            }
            v.push_back(static_cast<char>(cp & 0xff));
          } else if (e == '\\' || e == '\'' || e == '"' || e == '?') {
            v.push_back(e);
          } else {
            // Any other escape keeps its backslash: \q stays \q.
            v.push_back('\\');
            v.push_back(e);
          }
      }
    }
    Fail("unterminated $' quote");
  }

  // After "$((" or "((": to the closing "))", reading the substitutions inside.
  void ScanArithmetic() {
    // Only checks the text and moves p_. level counts inner parentheses, and the first ) at level
    // 0 must be followed by another ). Example: $(( (1+2)*3 )) ends after the final two ).
    // Substitutions and quotes inside are read into a scratch Word, so their errors and budget
    // still apply.
    Nest nest(*this);
    int level = 0;
    Word scratch;
    while (ok() && p_ < s_.size()) {
      const char c = s_[p_];
      if (c == '\0') return Fail("NUL byte");
      if (c == '(') {
        ++level;
      } else if (c == ')') {
        if (level == 0) {
          if (At(p_ + 1) != ')') return Fail("unbalanced arithmetic");
          p_ += 2;
          return;
        }
        --level;
      } else if (c == '$') {
        ReadDollar(scratch, true);
        continue;
      } else if (c == '`') {
        ReadBackquote(scratch);
        continue;
      } else if (c == '"') {
        ++p_;
        ReadDoubleQuoted(scratch, '"');
        continue;
      } else if (c == '\'') {
        const size_t end = s_.find('\'', p_ + 1);
        if (end == std::string_view::npos) return Fail("unterminated single quote");
        p_ = end + 1;
        continue;
      }
      ++p_;
    }
    if (ok()) Fail("unterminated arithmetic");
  }

  // After "${": to the matching "}", reading the substitutions inside.
  void ScanBraceParameter() {
    // Ends at the first } not taken by a nested ${, a quote or a substitution. Example: in
    // ${a:-${b}} the inner brace is closed by the nested ReadDollar, and the outer one closes
    // here. A backslash skips the next byte, so \} does not close it.
    Nest nest(*this);
    Word scratch;
    while (ok() && p_ < s_.size()) {
      const char c = s_[p_];
      if (c == '\0') return Fail("NUL byte");
      if (c == '}') {
        ++p_;
        return;
      }
      if (c == '$') {
        ReadDollar(scratch, true);
        continue;
      }
      if (c == '`') {
        ReadBackquote(scratch);
        continue;
      }
      if (c == '"') {
        ++p_;
        ReadDoubleQuoted(scratch, '"');
        continue;
      }
      if (c == '\'') {
        const size_t end = s_.find('\'', p_ + 1);
        if (end == std::string_view::npos) return Fail("unterminated single quote");
        p_ = end + 1;
        continue;
      }
      p_ += c == '\\' ? 2 : 1;
    }
    if (ok()) Fail("unterminated ${");
  }

  // After "$(" or "<(": a list to the closing ")", read in place; returns its rendering.
  std::string ParseNested() {
    // Parses in place while norm_, render_ and pipe_in_ are swapped out and restored afterwards.
    // The inner commands join the shared Script, its first command is not marked as reading a
    // pipe, and the inner rendering goes back to the enclosing word.
    Nest nest(*this);
    if (!ok()) return {};
    std::string saved = std::move(norm_);
    norm_.clear();
    // A substitution's reading is part of the word that holds it: always rendered.
    const bool saved_render = render_;
    render_ = true;
    const bool saved_pipe = pipe_in_;
    pipe_in_ = false;
    ParseList();
    if (ok()) {
      Tok& t = Peek();
      if (t.kind == Tok::kOp && t.op == ")") {
        // The closing ) is not rendered, because the caller wraps the result in $( ) or <( ).
        Next(false);
      } else {
        // kEnd means the text ran out; any other token is one ParseList stopped at, such as fi or
        // ;;.
        Fail(t.kind == Tok::kEnd ? "unterminated $(" : "unexpected token in $(");
      }
    }
    pipe_in_ = saved_pipe;
    render_ = saved_render;
    std::string sub = std::move(norm_);
    norm_ = std::move(saved);
    return sub;
  }

  // `…`: the text inside with its backslashes removed, read as a script of its own.
  void ReadBackquote(Word& w) {
    std::string inner;
    ++p_;
    while (true) {
      if (p_ >= s_.size()) return Fail("unterminated backquote");
      const char c = s_[p_];
      if (c == '\0') return Fail("NUL byte");
      if (c == '`') {
        ++p_;
        break;
      }
      // A backslash removes itself only before `, $ or \; elsewhere it is kept for the inner
      // parse, so `echo \a` passes \a on.
      if (c == '\\' && (At(p_ + 1) == '`' || At(p_ + 1) == '$' || At(p_ + 1) == '\\')) {
        inner.push_back(s_[p_ + 1]);
        p_ += 2;
        continue;
      }
      inner.push_back(c);
      ++p_;
    }
    // The new parser shares out_ and b_ and is one level deeper, so its commands, errors and
    // budget merge with the outer ones. Its rendering is stored as $( … ), the same as the $( )
    // form.
    Parser sub(inner, out_, b_, depth_ + 1);
    std::string norm = sub.Run();
    Push(w, "$(" + norm + ")", 'x');
  }

  // ---- here-documents ----
  struct Pending {
    // The command owning the here-document and the index of its redirection in that command's
    // list; strip_tabs is set for <<-.
    Command* cmd;
    size_t redir;
    bool strip_tabs;
  };

  // Bodies are read in the order their operators appeared, each up to a line equal to its
  // delimiter. The queue is emptied first, so Lex's end-of-text check sees no pending body once
  // these are read.
  void ReadHereDocs() {
    std::vector<Pending> pending = std::move(heredocs_);
    heredocs_.clear();
    for (const Pending& h : pending) {
      Redir& r = h.cmd->redirs[h.redir];
      // The delimiter is the target with its quoting removed, so <<'EOF' and <<EOF both end at a
      // line reading EOF.
      const std::string& delim = r.target.value;
      bool found = false;
      while (p_ < s_.size()) {
        size_t eol = s_.find('\n', p_);
        if (eol == std::string_view::npos) eol = s_.size();
        std::string_view line = s_.substr(p_, eol - p_);
        // min keeps p_ at the end when the last line has no newline.
        p_ = std::min(eol + 1, s_.size());
        // With <<- leading tabs are removed before the delimiter test and from each stored body
        // line.
        if (h.strip_tabs) {
          while (!line.empty() && line.front() == '\t') line.remove_prefix(1);
        }
        if (line == delim) {
          found = true;
          break;
        }
        r.body.append(line);
        r.body.push_back('\n');
      }
      if (!found) return Fail("unterminated here-document");
      // Only an unquoted delimiter lets the body expand. A body holding $ or a backquote is then
      // parsed one level deeper, so its substitutions are checked and charged; the body text
      // itself is added to no command's words.
      if (r.body_expands && r.body.find_first_of("$`") != std::string::npos) {
        Parser sub(r.body, out_, b_, depth_ + 1);
        sub.RunHereDocBody();
      }
    }
  }

  // ---- grammar ----
  static bool IsWord(const Tok& t, std::string_view kw) {
    // Word::Is needs an all-'u' mask, so a quoted "if" or \fi is an ordinary word.
    return t.kind == Tok::kWord && t.word.Is(kw);
  }
  static bool IsOp(const Tok& t, std::string_view op) {
    return t.kind == Tok::kOp && SameText(t.op, op);
  }
  static bool IsCloser(const Tok& t) {
    // The tokens that end a list: ), the case terminators and the reserved words that close or
    // continue a compound command. ParseList stops before them and leaves the check to its caller.
    if (t.kind == Tok::kOp) return t.op == ")" || t.op == ";;" || t.op == ";&" || t.op == ";;&";
    if (t.kind != Tok::kWord) return false;
    if (t.word.value.empty() || t.word.value.size() > 4) return false;  // no closer is longer
    for (std::string_view kw : {"then", "elif", "else", "fi", "do", "done", "esac", "}"}) {
      if (t.word.Is(kw)) return true;
    }
    return false;
  }

  void SkipNewlines() {
    while (ok() && Peek().kind == Tok::kNewline) Next();
  }
  void Expect(std::string_view kw) {
    if (!ok()) return;
    if (IsWord(Peek(), kw)) {
      Next();
    } else {
      Fail("missing reserved word");
    }
  }
  void ExpectOp(std::string_view op) {
    if (!ok()) return;
    if (IsOp(Peek(), op)) {
      Next();
    } else {
      Fail("missing operator");
    }
  }

  // Reads and-or lists separated by ;, & or newlines. It returns at the end, before a closer, or
  // at any other token after an and-or list, leaving that token for the caller.
  void ParseList() {
    while (ok()) {
      SkipNewlines();
      Tok& t = Peek();
      if (t.kind == Tok::kEnd || IsCloser(t)) return;
      ParseAndOr();
      if (!ok()) return;
      Tok& s = Peek();
      // ; and & are consumed and not recorded, so background and sequential commands are read
      // alike.
      if (IsOp(s, ";") || IsOp(s, "&")) {
        Next();
      } else if (s.kind != Tok::kNewline) {
        return;
      }
    }
  }

  void ParseAndOr() {
    ParsePipeline();
    // Newlines after && or || continue the list.
    while (ok() && (IsOp(Peek(), "&&") || IsOp(Peek(), "||"))) {
      Next();
      SkipNewlines();
      ParsePipeline();
    }
  }

  // Leading ! words are consumed. pipe_in_ is true for each command after the first | and is
  // inherited from outside, so a compound command on the right of a pipe passes it to the commands
  // inside it.
  void ParsePipeline() {
    while (ok() && IsWord(Peek(), "!")) Next();
    const bool outer = pipe_in_;
    bool first = true;
    while (ok()) {
      // Example: a | b | c parses a with pipe_in_ false and parses b and c with it true.
      pipe_in_ = outer || !first;
      const size_t before = out_.commands.size();
      ParseCommand();
      if (!ok()) break;
      Tok& t = Peek();
      if (!IsOp(t, "|") && !IsOp(t, "|&")) break;
      // Every command added for the left side is marked, nested ones included: in { a; b; } | c
      // both a and b get stdout_piped.
      for (size_t i = before; i < out_.commands.size(); ++i) out_.commands[i].stdout_piped = true;
      Next();
      SkipNewlines();
      first = false;
    }
    pipe_in_ = outer;
  }

  // Chooses by the first token: ( for a subshell or (( arithmetic, a leading redirection, a
  // reserved word opening a compound command, or else a simple command.
  void ParseCommand() {
    Tok& t = Peek();
    if (t.kind == Tok::kOp) {
      if (t.op == "(") {
        Next();
        Nest nest(*this);
        // The first ( is already consumed, so a second ( right after it marks arithmetic; "( ("
        // with a blank is a nested subshell.
        if (At(p_) == '(') {  // (( arithmetic ))
          ++p_;
          if (render_) norm_.push_back('(');
          const size_t start = p_;
          ScanArithmetic();
          // The arithmetic text is copied raw, after the two opening parentheses already in the
          // rendering.
          if (ok() && render_) norm_.append(s_.substr(start, p_ - start));
        } else {
          ParseList();
          ExpectOp(")");
        }
        ParseTrailingRedirs();
        return;
      }
      // A simple command may start with a redirection, as in >out echo.
      if (IsRedirOp(t.op)) return ParseSimple();
      return Fail("unexpected operator");
    }
    if (t.kind != Tok::kWord) return Fail("expected a command");
    const Word& w = t.word;
    if (w.Is("if")) return ParseIf();
    if (w.Is("while") || w.Is("until")) return ParseWhile();
    if (w.Is("for") || w.Is("select")) return ParseFor();
    if (w.Is("case")) return ParseCase();
    if (w.Is("function")) return ParseFunction();
    if (w.Is("{")) {
      Next();
      Nest nest(*this);
      ParseList();
      Expect("}");
      ParseTrailingRedirs();
      return;
    }
    if (IsCloser(t)) return Fail("unexpected reserved word");
    ParseSimple();
  }

  // Reads if list then list, any number of elif list then list, an optional else list and fi.
  // Redirections after fi apply to the whole command.
  void ParseIf() {
    Next();
    Nest nest(*this);
    ParseList();
    Expect("then");
    ParseList();
    while (ok() && IsWord(Peek(), "elif")) {
      Next();
      ParseList();
      Expect("then");
      ParseList();
    }
    if (ok() && IsWord(Peek(), "else")) {
      Next();
      ParseList();
    }
    Expect("fi");
    ParseTrailingRedirs();
  }

  void ParseWhile() {
    Next();
    Nest nest(*this);
    ParseList();
    Expect("do");
    ParseList();
    Expect("done");
    ParseTrailingRedirs();
  }

  // Covers for and select with a name and optional in words, and the arithmetic for (( … )). The
  // body is do … done or the brace form.
  void ParseFor() {
    Next();
    Nest nest(*this);
    // ( directly followed by (, as in ParseCommand, marks the arithmetic form.
    if (IsOp(Peek(), "(") && At(p_) == '(') {  // for (( … ))
      Next();
      ++p_;
      if (render_) norm_.push_back('(');
      const size_t start = p_;
      ScanArithmetic();
      if (ok() && render_) norm_.append(s_.substr(start, p_ - start));
    } else {
      if (Peek().kind != Tok::kWord) return Fail("for without a name");
      Next();
      SkipNewlines();
      // The word list ends at the first token that is not a word, usually ; or a newline.
      if (IsWord(Peek(), "in")) {
        Next();
        while (ok() && Peek().kind == Tok::kWord) Next();
      }
    }
    if (IsOp(Peek(), ";")) Next();
    SkipNewlines();
    if (IsWord(Peek(), "{")) {  // the old form: for x in a; { …; }
      Next();
      ParseList();
      Expect("}");
    } else {
      Expect("do");
      ParseList();
      Expect("done");
    }
    ParseTrailingRedirs();
  }

  // case word in, then items made of one or more patterns joined by |, a ), a list and a ;;, ;& or
  // ;;& terminator. The last item may end directly at esac.
  void ParseCase() {
    Next();
    Nest nest(*this);
    if (Peek().kind != Tok::kWord) return Fail("case without a word");
    Next();
    SkipNewlines();
    Expect("in");
    while (ok()) {
      SkipNewlines();
      Tok& t = Peek();
      if (IsWord(t, "esac")) {
        Next();
        break;
      }
      if (t.kind == Tok::kEnd) return Fail("unterminated case");
      // The ( in front of a pattern is optional.
      if (IsOp(t, "(")) Next();
      if (Peek().kind != Tok::kWord) return Fail("case item without a pattern");
      Next();
      while (ok() && IsOp(Peek(), "|")) {
        Next();
        if (Peek().kind != Tok::kWord) return Fail("case item without a pattern");
        Next();
      }
      ExpectOp(")");
      ParseList();
      if (!ok()) return;
      Tok& end = Peek();
      if (IsOp(end, ";;") || IsOp(end, ";&") || IsOp(end, ";;&")) {
        Next();
      } else if (!IsWord(end, "esac")) {
        return Fail("case item not ended");
      }
    }
    ParseTrailingRedirs();
  }

  // Reads function name with optional (), then a body that must be a compound command.
  void ParseFunction() {
    Next();
    if (Peek().kind != Tok::kWord) return Fail("function without a name");
    Next();
    if (IsOp(Peek(), "(")) {
      Next();
      ExpectOp(")");
    }
    ParseFunctionBody();
  }

  // The body's commands are added to the Script like any others, so its content is seen even
  // though a definition runs nothing.
  void ParseFunctionBody() {
    SkipNewlines();
    if (!ok()) return;
    Tok& t = Peek();
    const bool compound = IsOp(t, "(") || IsWord(t, "{") || IsWord(t, "if") || IsWord(t, "while") ||
                          IsWord(t, "until") || IsWord(t, "for") || IsWord(t, "select") ||
                          IsWord(t, "case");
    if (!compound) return Fail("function body is not a compound command");
    ParseCommand();
  }

  void ParseTrailingRedirs() {
    // A new Command with no words is created only when at least one redirection follows, and it
    // takes stdin_piped from the current pipe position.
    if (!ok() || Peek().kind != Tok::kOp || !IsRedirOp(Peek().op)) return;
    Command& c = out_.commands.emplace_back();
    c.stdin_piped = pipe_in_;
    while (ok() && Peek().kind == Tok::kOp && IsRedirOp(Peek().op)) ParseRedir(c);
  }

  // Accepts NAME=, NAME+=, NAME[sub]= or NAME[sub]+=, with the name and operator unquoted.
  // Example: a=1 and x[0]+=y qualify; "a"=1 and 1a=2 do not.
  static bool IsAssignment(const Word& w) {
    if (w.value.empty() || !IsNameStart(w.value[0]) || w.mask[0] != 'u') return false;
    size_t i = 1;
    while (i < w.value.size() && IsNameChar(w.value[i]) && w.mask[i] == 'u') ++i;
    if (i < w.value.size() && w.value[i] == '[' && w.mask[i] == 'u') {
      const size_t close = w.value.find(']', i);
      if (close == std::string::npos) return false;
      i = close + 1;
    }
    if (i < w.value.size() && w.value[i] == '+' && w.mask[i] == 'u') ++i;
    return i < w.value.size() && w.value[i] == '=' && w.mask[i] == 'u';
  }

  void ParseSimple() {
    // Leading assignments come first, then words, with redirections anywhere; the loop stops at
    // the first other token. This command is added before its words are read, so commands nested
    // in its words come after it.
    Command& c = out_.commands.emplace_back();
    c.stdin_piped = pipe_in_;
    c.words.reserve(8);
    bool any = false;
    while (ok()) {
      Tok& t = Peek();
      if (t.kind == Tok::kWord) {
        if (c.words.empty() && IsAssignment(t.word)) {
          // = ending the word with ( right after it, with no blank, starts an array; its elements
          // and newlines are consumed and not recorded.
          const bool array = t.word.value.back() == '=' && At(p_) == '(';
          c.assigns.push_back(Next().word);
          any = true;
          if (array) {  // NAME=(a b c)
            Next();
            while (ok() && (Peek().kind == Tok::kWord || Peek().kind == Tok::kNewline)) Next();
            ExpectOp(")");
          }
          continue;
        }
        if (c.words.empty()) {
          // The command word as the shell will run it: {rm,-rf,x} reads as rm -rf x.
          Word w = Next(false).word;
          // Braces are expanded only when there are some: a word without reads as itself.
          std::vector<Word> expanded;
          if (w.value.find('{') != std::string::npos) ExpandBraces(w, expanded);
          // Marks a first word changed by quoting, escaping or braces, such as \rm, 'r'm or
          // {rm,-rf,x}. The stored word stays unexpanded, while the rendering shows each expansion
          // as its own word.
          if (w.respelled || expanded.size() > 1) out_.respelled_command = true;
          if (render_) {
            if (expanded.empty()) {
              Render(RenderWord(w));
            } else {
              for (const Word& e : expanded) Render(RenderWord(e));
            }
          }
          c.words.push_back(std::move(w));
        } else {
          c.words.push_back(Next().word);
        }
        any = true;
        // After [[ every token up to ]] belongs to the test. Operators are consumed and only words
        // are stored, so the < in [[ a < b ]] is not a redirection.
        if (c.words.size() == 1 && c.words[0].Is("[[")) {
          while (ok()) {
            Tok& u = Peek();
            if (u.kind == Tok::kEnd) return Fail("unterminated [[");
            if (IsWord(u, "]]")) {
              c.words.push_back(Next().word);
              break;
            }
            Tok v = Next();
            if (v.kind == Tok::kWord) c.words.push_back(std::move(v.word));
          }
        }
        continue;
      }
      if (t.kind == Tok::kOp && IsRedirOp(t.op)) {
        ParseRedir(c);
        any = true;
        continue;
      }
      if (IsOp(t, "(") && c.words.size() == 1 && c.assigns.empty() && c.redirs.empty()) {
        // name () body: a definition, not a run of name.
        c.words.clear();
        Next();
        ExpectOp(")");
        ParseFunctionBody();
        return;
      }
      break;
    }
    if (!any && ok()) Fail("expected a command");
  }

  void ParseRedir(Command& c) {
    // The fd comes from a prefix such as 2> and is -1 without one; the operator decides the kind.
    Tok op = Next();
    Redir r;
    r.fd = op.fd;
    if (Peek().kind != Tok::kWord) return Fail("redirection without a target");
    r.target = Next().word;
    const std::string_view o = op.op;
    if (o == "<") {
      r.kind = RedirKind::kIn;
    } else if (o == ">>" || o == "&>>") {
      r.kind = RedirKind::kAppend;
    } else if (o == "<>") {
      r.kind = RedirKind::kInOut;
    } else if (o == "<&" || o == ">&") {
      const std::string& v = r.target.value;
      // >&2, <&- and <&3 duplicate or close a descriptor, while >& followed by a non-number target
      // writes to a file.
      const bool fd = v == "-" || (!v.empty() && std::all_of(v.begin(), v.end(), IsDigit));
      r.kind = fd || o == "<&" ? RedirKind::kDup : RedirKind::kOut;
    } else if (o == "<<" || o == "<<-") {
      r.kind = RedirKind::kHereDoc;
      // Any quoting of the delimiter ('EOF', "EOF", E\OF) turns off expansion in the body.
      r.body_expands = !r.target.respelled && r.target.mask.find('q') == std::string::npos;
      // The body is read at the next newline, so the redirection is recorded by command and by its
      // index, which is the current size before the push below.
      heredocs_.push_back({&c, c.redirs.size(), o == "<<-"});
    } else if (o == "<<<") {
      r.kind = RedirKind::kHereString;
    } else {
      r.kind = RedirKind::kOut;
    }
    c.redirs.push_back(std::move(r));
  }

  // The text being parsed; p_ is the index of the next unread byte.
  std::string_view s_;
  size_t p_ = 0;
  Script& out_;
  Budget& b_;
  int depth_;
  // The rendering built so far; ParseNested swaps it out for each substitution.
  std::string norm_;
  bool render_ = true;  // the tokens are written to norm_
  bool has_peek_ = false;
  Tok peek_;
  // True while parsing a command that reads from a pipe; it is copied into each new Command.
  bool pipe_in_ = false;
  // Each Parser object counts its own tokens, so backquote and here-document parsers start from
  // zero.
  size_t tokens_ = 0;
  // Here-documents whose operator has been read and whose body has not.
  std::vector<Pending> heredocs_;
};

// Brace expansion from position from on; results appended to out.
bool Expand(const Word& w, size_t from, std::vector<Word>& out, size_t max, int level) {
  // Expands the first unquoted { that has a matching }, then recurses on each result with level+1.
  // It fails past level 16 or when the results reach max. A { with no matching } stops the scan,
  // and the word is kept as it is.
  if (level > 16) return false;
  const std::string& v = w.value;
  for (size_t i = from; i < v.size(); ++i) {
    // Only unquoted braces and commas count, so '{a,b}' and \{ stay literal.
    if (v[i] != '{' || w.mask[i] != 'u') continue;
    // The matching close and the top-level commas.
    int nest = 0;
    size_t close = std::string::npos;
    std::vector<size_t> commas;
    for (size_t j = i + 1; j < v.size(); ++j) {
      if (w.mask[j] != 'u') continue;
      if (v[j] == '{') {
        ++nest;
      } else if (v[j] == '}') {
        if (nest == 0) {
          close = j;
          break;
        }
        --nest;
      } else if (v[j] == ',' && nest == 0) {
        commas.push_back(j);
      }
    }
    if (close == std::string::npos) return out.size() < max ? (out.push_back(w), true) : false;
    // Builds prefix + alternative + suffix and keeps the alternative's own mask, so quoted text
    // inside a brace stays quoted.
    auto make = [&](std::string_view alt, std::string_view alt_mask) {
      Word n;
      n.value.assign(v, 0, i);
      n.mask.assign(w.mask, 0, i);
      n.value.append(alt);
      n.mask.append(alt_mask);
      n.value.append(v, close + 1);
      n.mask.append(w.mask, close + 1);
      n.respelled = true;
      return n;
    };
    if (!commas.empty()) {
      size_t start = i + 1;
      commas.push_back(close);
      for (size_t k : commas) {
        Word n = make(std::string_view(v).substr(start, k - start),
                      std::string_view(w.mask).substr(start, k - start));
        // Recursion restarts at i, the start of the alternative, so braces inside it and in the
        // suffix expand too. Example: a{b,c}d gives abd then acd.
        if (!Expand(n, i, out, max, level + 1)) return false;
        start = k + 1;
      }
      return true;
    }
    // {a..b} and {1..9[..step]}
    std::string_view body = std::string_view(v).substr(i + 1, close - i - 1);
    const size_t dots = body.find("..");
    if (dots != std::string_view::npos) {
      std::string_view a = body.substr(0, dots), b = body.substr(dots + 2);
      long step = 1;
      // A third part is the step: {1..10..3} yields 1 4 7 10. A step stol cannot read becomes 0,
      // which leaves the brace unexpanded. A negative step counts as its absolute value, and the
      // direction comes from the ends.
      if (const size_t d2 = b.find(".."); d2 != std::string_view::npos) {
        try {
          step = std::stol(std::string(b.substr(d2 + 2)));
        } catch (...) {
          step = 0;
        }
        b = b.substr(0, d2);
      }
      step = step < 0 ? -step : step;
      std::vector<std::string> items;
      // At most 9 characters, an optional - and then digits only, so stol neither throws nor
      // overflows here.
      auto number = [](std::string_view s, long* n) {
        if (s.empty() || s.size() > 9) return false;
        size_t k = s[0] == '-' ? 1 : 0;
        if (k == s.size()) return false;
        for (size_t q = k; q < s.size(); ++q) {
          if (!IsDigit(s[q])) return false;
        }
        *n = std::stol(std::string(s));
        return true;
      };
      long x = 0, y = 0;
      if (step > 0 && number(a, &x) && number(b, &y)) {
        // The order of the ends sets the direction: {5..1} gives 5 4 3 2 1.
        for (long n = x; x <= y ? n <= y : n >= y; n += x <= y ? step : -step) {
          if (items.size() >= max) return false;
          items.push_back(std::to_string(n));
        }
      } else if (step > 0 && a.size() == 1 && b.size() == 1) {
        for (int c = a[0]; a[0] <= b[0] ? c <= b[0] : c >= b[0];
             c += a[0] <= b[0] ? static_cast<int>(step) : -static_cast<int>(step)) {
          if (items.size() >= max) return false;
          items.emplace_back(1, static_cast<char>(c));
        }
      }
      if (!items.empty()) {
        for (const std::string& s : items) {
          Word n = make(s, std::string(s.size(), 'u'));
          // Scanning resumes right after the inserted item, so the item itself is not scanned for
          // braces again.
          if (!Expand(n, i + s.size(), out, max, level + 1)) return false;
        }
        return true;
      }
    }
  }
  // A word with nothing left to expand is one result, under the same cap.
  if (out.size() >= max) return false;
  out.push_back(w);
  return true;
}

// p[*pi] == '[': 1 when c is in the class, 0 when not (both move *pi past it), -1 when the
// bracket opens no class (it is then a literal character).
int ClassMatch(std::string_view p, size_t* pi, char c) {
  // Reads an optional ! or ^ negation, then members up to ]; a ] right after the opening (or after
  // the negation) is a member. Members are [:name:] classes, byte ranges such as a-z,
  // backslash-escaped characters and single characters.
  size_t i = *pi + 1;
  bool negate = false;
  if (i < p.size() && (p[i] == '!' || p[i] == '^')) {
    negate = true;
    ++i;
  }
  bool hit = false;
  bool first = true;
  while (i < p.size() && (p[i] != ']' || first)) {
    first = false;
    if (p[i] == '[' && i + 1 < p.size() && p[i + 1] == ':') {
      const size_t end = p.find(":]", i + 2);
      if (end == std::string_view::npos) return -1;
      std::string_view cls = p.substr(i + 2, end - i - 2);
      const unsigned char u = static_cast<unsigned char>(c);
      // An unknown class name matches no character but still ends at :].
      if ((cls == "alpha" && std::isalpha(u)) || (cls == "digit" && std::isdigit(u)) ||
          (cls == "alnum" && std::isalnum(u)) || (cls == "lower" && std::islower(u)) ||
          (cls == "upper" && std::isupper(u)) || (cls == "space" && std::isspace(u)) ||
          (cls == "punct" && std::ispunct(u)) || (cls == "xdigit" && std::isxdigit(u))) {
        hit = true;
      }
      i = end + 2;
      continue;
    }
    // A - before ] is literal, so [a-] holds a and -.
    if (i + 2 < p.size() && p[i + 1] == '-' && p[i + 2] != ']') {
      if (c >= p[i] && c <= p[i + 2]) hit = true;
      i += 3;
      continue;
    }
    if (p[i] == '\\' && i + 1 < p.size()) ++i;
    if (p[i] == c) hit = true;
    ++i;
  }
  // Running out of pattern before ] means the [ opened no class.
  if (i >= p.size()) return -1;
  *pi = i + 1;
  return hit != negate ? 1 : 0;
}

}  // namespace

// Only unquoted *, ? or [ count, so a quoted *.log is no glob.
bool Word::HasGlob() const {
  for (size_t i = 0; i < value.size(); ++i) {
    if (mask[i] == 'u' && (value[i] == '*' || value[i] == '?' || value[i] == '[')) return true;
  }
  return false;
}

// Needs equal text with every byte unquoted: 'fi' or \fi is not the keyword fi.
bool Word::Is(std::string_view s) const {
  return SameText(value, s) && mask.find_first_not_of('u') == std::string::npos;
}

// budget is charged across calls, so several texts can share one limit. With normalize false the
// top level writes no rendering and out.normalized stays empty, but substitutions still carry
// their rendered text inside their words.
Script Parse(std::string_view text, Budget& budget, int depth, bool normalize) {
  Script out;
  Parser p(text, out, budget, depth, normalize);
  out.normalized = p.Run();
  return out;
}

// Each call gets a fresh Budget with its default limits, at depth 0.
Script Parse(std::string_view text) {
  Budget b;
  return Parse(text, b, 0);
}

// On success, out gains every expansion after its existing entries. On failure (too deep, or more
// than max_words results) the partial results are removed and the word itself is appended, so out
// grows by at least one either way. Words over 4096 bytes or without { pass through unchanged.
bool ExpandBraces(const Word& word, std::vector<Word>& out, size_t max_words) {
  const size_t before = out.size();
  if (word.value.size() > 4096 || word.value.find('{') == std::string::npos) {
    out.push_back(word);
    return true;
  }
  if (Expand(word, 0, out, before + max_words, 0)) return true;
  out.resize(before);
  out.push_back(word);
  return false;
}

// Iterative matching with one backtrack point: each * saves both positions, and on a mismatch that
// * takes one more character of s. Example: a*c against abbc lets * grow until c meets c. Inputs
// over 4096 bytes fall back to plain equality.
bool GlobMatch(std::string_view p, std::string_view s) {
  if (p.size() > 4096 || s.size() > 4096) return p == s;
  size_t pi = 0, si = 0, star_p = std::string_view::npos, star_s = 0;
  while (si < s.size()) {
    if (pi < p.size()) {
      const char c = p[pi];
      if (c == '*') {
        star_p = ++pi;
        star_s = si;
        continue;
      }
      if (c == '?') {
        ++pi;
        ++si;
        continue;
      }
      if (c == '[') {
        size_t q = pi;
        const int m = ClassMatch(p, &q, s[si]);
        if (m == 1) {
          pi = q;
          ++si;
          continue;
        }
        // A [ that opens no class matches a literal [ in s.
        if (m < 0 && s[si] == '[') {
          ++pi;
          ++si;
          continue;
        }
      } else if (c == '\\' && pi + 1 < p.size() && p[pi + 1] == s[si]) {
        pi += 2;
        ++si;
        continue;
      } else if (c == s[si]) {
        ++pi;
        ++si;
        continue;
      }
    }
    if (star_p == std::string_view::npos) return false;
    pi = star_p;
    si = ++star_s;
  }
  while (pi < p.size() && p[pi] == '*') ++pi;
  // Trailing stars match an empty rest, so abc matches abc*.
  return pi == p.size();
}

// Trailing slashes are dropped down to one byte: /usr/bin/ gives bin, / gives an empty view, and a
// name without / comes back whole.
std::string_view BaseName(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  const size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace ai::shell
