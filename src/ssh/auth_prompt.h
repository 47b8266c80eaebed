#pragma once
// Questions asked while logging in: a keyboard-interactive round from the server (PAM
// passwords, one-time codes) or a key file's passphrase. The server's texts are untrusted:
// BoundPromptText keeps them short, valid UTF-8 and free of control characters before anyone
// shows them. Standard library only.
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/secret.h"

namespace ssh {

inline constexpr size_t kMaxAuthPrompts = 12;             // prompts in one round
inline constexpr size_t kMaxAuthPromptBytes = 1024;       // one prompt's text
inline constexpr size_t kMaxAuthInstructionBytes = 4096;  // the name or the instruction
inline constexpr size_t kMaxKbdIntRounds = 16;
inline constexpr size_t kMaxAuthAnswerBytes = 4096;

struct AuthPrompt {
  std::string name;
  std::string instruction;
  struct Item {
    std::string text;
    bool echo = false;  // false: the answer is hidden while typed
  };
  std::vector<Item> prompts;
  // The answer may be kept for next time (a key file's passphrase, in the vault): the page
  // offers "remember" beside it.
  bool can_remember = false;
};

struct AuthReply {
  std::vector<core::SecretString> answers;  // in order, one per prompt
  bool remember = false;                    // only meaningful when the prompt can_remember
};

// The reply, or the error that ends the login (cancelled, timed out, the session ended).
using AuthPrompter = std::function<core::Result<AuthReply>(const AuthPrompt& prompt)>;

// At most `max_bytes` of `text`, cut on a character boundary, with invalid UTF-8 replaced by
// U+FFFD and control characters (C0 but newline and tab when `multiline`, DEL, C1) removed.
std::string BoundPromptText(std::string_view text, size_t max_bytes, bool multiline);

// Whether a hidden prompt asks for the account's password ("Password:", "user@host's
// password:", "密码："), the one a saved password may answer without asking the user; never
// a one-time code ("Verification code:", "One-time password", "验证码").
bool IsPasswordPrompt(const AuthPrompt::Item& item);

}  // namespace ssh
