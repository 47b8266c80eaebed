/*
 * Sanitizes server-supplied login texts and sorts hidden prompts. SeqLen checks one UTF-8 sequence
 * and marks C1 controls by setting bit 0x100 on its length. BoundPromptText walks the text with
 * it, replacing, dropping or copying each piece until the byte limit is reached. IsPasswordPrompt
 * lowercases ASCII and rules out one-time-code wording before looking for password words.
 */
#include "ssh/auth_prompt.h"

namespace ssh {
namespace {

// The length of the well-formed UTF-8 sequence at s[i], 0 when there is none.
size_t SeqLen(std::string_view s, size_t i) {
  const auto c = static_cast<unsigned char>(s[i]);
  size_t n;
  unsigned cp;
  if (c < 0x80) return 1;
  if ((c & 0xE0) == 0xC0) {
    n = 2, cp = c & 0x1F;
  } else if ((c & 0xF0) == 0xE0) {
    n = 3, cp = c & 0x0F;
  } else if ((c & 0xF8) == 0xF0) {
    n = 4, cp = c & 0x07;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b & 0x3F);
  }
  static constexpr unsigned kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  // Rejects overlong forms, surrogates and values above U+10FFFF: C0 80 decodes to 0, below
  // kMin[2] = 0x80, so it counts as invalid.
  if (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  // C1 controls (U+0080..U+009F).
  if (cp >= 0x80 && cp <= 0x9F) return n | 0x100;
  return n;
}

}  // namespace

std::string BoundPromptText(std::string_view text, size_t max_bytes, bool multiline) {
  std::string out;
  out.reserve(std::min(text.size(), max_bytes));
  size_t i = 0;
  while (i < text.size()) {
    const size_t len = SeqLen(text, i);
    std::string_view piece;
    size_t step;
    if (len == 0) {
      piece = "\xEF\xBF\xBD";  // U+FFFD
      // Each replacement consumes one byte, so decoding resyncs on the very next byte.
      step = 1;
    } else if (len & 0x100) {
      step = len & 0xFF;  // a C1 control: dropped
      i += step;
      continue;
    } else {
      piece = text.substr(i, len);
      step = len;
    }
    if (len == 1) {
      const auto c = static_cast<unsigned char>(text[i]);
      const bool kept_blank = multiline && (c == '\n' || c == '\t');
      if ((c < 0x20 && !kept_blank) || c == 0x7F) {
        i += 1;
        continue;
      }
    }
    // Stops at the first piece that does not fit, so no character is split: with max_bytes 4, "ab"
    // followed by a 3-byte character gives "ab".
    if (out.size() + piece.size() > max_bytes) break;
    out.append(piece);
    i += step;
  }
  return out;
}

bool IsPasswordPrompt(const AuthPrompt::Item& item) {
  if (item.echo) return false;
  std::string lower;
  lower.reserve(item.text.size());
  // Only ASCII is lowercased; the Chinese words are matched in the original text.
  for (char c : item.text) lower.push_back((c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c);
  // One-time passwords are the user's to type, whatever the prompt calls them.
  for (const char* otp : {"one-time", "one time", "otp", "token", "code", "oath", "passcode"}) {
    if (lower.find(otp) != std::string::npos) return false;
  }
  if (item.text.find("验证码") != std::string::npos ||
      item.text.find("动态") != std::string::npos) {
    return false;
  }
  return lower.find("password") != std::string::npos ||
         lower.find("passwort") != std::string::npos || item.text.find("密码") != std::string::npos;
}

}  // namespace ssh
