#pragma once
// A reader of POSIX shell text as bash reads it, for the risk rating of commands: it lists
// every simple command the text would run (those inside substitutions, groups, loops,
// functions and here-documents included), each with its words after quote removal, its
// assignments and its redirections. It expands nothing at run time: a parameter, a
// substitution or arithmetic stays in a word as written and is marked as an expansion.
//
// Bounded: input size, nesting depth and the total work of a reading (nested scripts
// included) have limits; past one the reading fails with a reason, never recurses deeper or
// loops. Time is linear in the input. Depends on the C++ standard library only.
#include <cstddef>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

namespace ai::shell {

// One word after quote removal. mask has one byte per byte of value:
//  'u' unquoted literal, 'q' quoted or escaped literal, 'x' part of an expansion kept as
//  written ($HOME, ${x}, $(…), `…`, $((…)), <(…)).
struct Word {
  std::string value;
  std::string mask;
  bool respelled = false;  // quotes, escapes or $'…' made value differ from the text

  bool HasExpansion() const { return mask.find('x') != std::string::npos; }
  bool Literal() const { return !HasExpansion(); }
  // An unquoted * ? or [ that a shell would expand as a pattern.
  bool HasGlob() const;
  // Every byte unquoted literal and equal to s (a reserved word, an operator-like word).
  bool Is(std::string_view s) const;
};

enum class RedirKind {
  kIn,          // <
  kOut,         // > >| &>
  kAppend,      // >> &>>
  kInOut,       // <>
  kDup,         // <& >&
  kHereDoc,     // << <<-
  kHereString,  // <<<
};

struct Redir {
  int fd = -1;  // the number written before the operator, or -1
  RedirKind kind = RedirKind::kIn;
  Word target;       // the file, the descriptor, the here-document's delimiter or the string
  std::string body;  // a here-document's text
  bool body_expands = false;  // unquoted delimiter: the body's $… and `…` are expanded
};

struct Command {
  std::vector<Word> assigns;  // NAME=value words before the command word
  std::vector<Word> words;    // the command word and its arguments
  std::vector<Redir> redirs;
  bool stdin_piped = false;   // an earlier stage of a pipeline feeds it
  bool stdout_piped = false;  // a later stage reads it
};

struct Limits {
  size_t max_bytes = size_t{1} << 20;   // one text (longer: "命令过长")
  int max_depth = 64;                   // nested groups, substitutions and scripts
  size_t max_work = size_t{16} << 20;   // bytes read across one reading and its nested scripts
  size_t max_tokens = size_t{1} << 18;  // words and operators of one text
};

// The budget shared by one reading and every script read inside it (sh -c, eval, …).
struct Budget {
  Limits limits;
  size_t work = 0;
};

struct Script {
  // Every simple command, nested ones included, in the order they were read. A deque keeps
  // references stable while nested commands are added.
  std::deque<Command> commands;
  // The text as read: words after quote removal, one blank between tokens.
  std::string normalized;
  // A command word was spelled with quotes, escapes, $'…' or braces that the reading
  // removed (r''m, \rm, $'\162\155', {rm,-rf,x}).
  bool respelled_command = false;
  bool ok = true;
  std::string error;  // why the reading failed (English, for logs and tests)
};

// Reads text. depth is the nesting the text already sits in (a script inside sh -c is one
// deeper than its command); budget is shared with the reading that holds it. Without
// normalize the reading leaves Script::normalized empty (it still reads substitutions as
// their normalized text into the words that hold them): a caller that wants the text only
// when respelled_command is set reads it again then, with a copy of the budget as it was.
Script Parse(std::string_view text, Budget& budget, int depth = 0, bool normalize = true);
Script Parse(std::string_view text);

// Bash's brace expansion of one word ({a,b}, {1..3}, {a..c}), unquoted braces only; at most
// max_words results (false when the expansion would be larger; out then holds the word).
bool ExpandBraces(const Word& word, std::vector<Word>& out, size_t max_words = 64);

// Shell pattern matching of name against pattern (* ? [...], [!...]).
bool GlobMatch(std::string_view pattern, std::string_view name);

// The last path component of a command word.
std::string_view BaseName(std::string_view path);

}  // namespace ai::shell
