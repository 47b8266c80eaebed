// Escape stripping of terminal output (connection::stripAnsi).
// Properties: the result is a subsequence of the input; an ESC survives only as the very
// last byte of both (a lone ESC at the end of a read); stripping again changes nothing.
#include <string>

#include "connection/strip_ansi.h"
#include "fuzz_target.h"

void FuzzOne(std::string_view data) {
  const std::string out = connection::stripAnsi(data);
  size_t j = 0;
  for (size_t i = 0; i < data.size() && j < out.size(); ++i) {
    if (data[i] == out[j]) ++j;
  }
  FUZZ_CHECK(j == out.size(), "output is a subsequence of the input");
  const size_t esc = out.find('\x1b');
  if (esc != std::string::npos) {
    FUZZ_CHECK(esc + 1 == out.size(), "ESC kept only at the very end");
    FUZZ_CHECK(data.ends_with('\x1b'), "a kept ESC ends the input too");
  }
  FUZZ_CHECK(connection::stripAnsi(out) == out, "stripping twice changes nothing");
}
