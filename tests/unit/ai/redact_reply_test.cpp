#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ai/redact.h"
#include "ai/reply.h"

namespace ai {
namespace {

TEST(Sanitize, OneRowPerRuleAndNearMisses) {
  const std::pair<const char*, const char*> cases[] = {
      // dotted quads, version numbers of that shape included
      {"host 10.0.0.1 runs 1.2.3.4", "host [IP_REDACTED] runs [IP_REDACTED]"},
      {"v1.2.3 and 1234.1.1.1 and 1.2.3.4.5", "v1.2.3 and 1234.1.1.1 and [IP_REDACTED].5"},
      // password words: spelling kept, "=" without spaces, value to the next blank
      {"Password : hunter2 rest", "Password=[REDACTED] rest"},
      {"PWD=abc", "PWD=[REDACTED]"},
      {"passwd:x y", "passwd=[REDACTED] y"},
      {"password is secret", "password is secret"},
      // api keys, tokens, secrets
      {"token: abc123", "token=[REDACTED]"},
      {"API-KEY=sk-1 x", "API-KEY=[REDACTED] x"},
      {"api_key = k", "api_key=[REDACTED]"},
      {"Secret:\tv", "Secret=[REDACTED]"},
      {"tokens are fine", "tokens are fine"},
      // private-key blocks of any type, shortest block each
      {"a\n-----BEGIN RSA PRIVATE KEY-----\nMIIE\nabc\n-----END RSA PRIVATE KEY-----\nb",
       "a\n[PRIVATE_KEY_REDACTED]\nb"},
      {"-----BEGIN PRIVATE KEY-----x-----END PRIVATE KEY----- mid "
       "-----BEGIN OPENSSH PRIVATE KEY-----y-----END OPENSSH PRIVATE KEY-----",
       "[PRIVATE_KEY_REDACTED] mid [PRIVATE_KEY_REDACTED]"},
      {"-----BEGIN PUBLIC KEY-----x-----END PUBLIC KEY-----",
       "-----BEGIN PUBLIC KEY-----x-----END PUBLIC KEY-----"},
      {"-----BEGIN EC PRIVATE KEY-----\nunterminated",
       "-----BEGIN EC PRIVATE KEY-----\nunterminated"},
      // bearer tokens, word written with a capital B
      {"Authorization: bearer eyJ.a-b_c", "Authorization: Bearer [REDACTED]"},
      {"BEARER  x.y", "Bearer [REDACTED]"},
      {"no secrets here", "no secrets here"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(Sanitize(in, true), want) << in;
}

TEST(Sanitize, DisabledIsByteForByte) {
  const std::string text = "10.0.0.1 token: x \xff\xfe Bearer y";
  EXPECT_EQ(Sanitize(text, false), text);
  EXPECT_EQ(Sanitize(text, true),
            "[IP_REDACTED] token=[REDACTED] \xEF\xBF\xBD\xEF\xBF\xBD Bearer [REDACTED]");
}

TEST(ExtractCommandBlocks, Cases) {
  struct Case {
    const char* reply;
    std::vector<std::string> want;
  } cases[] = {
      {"I will check.\n<command>\n  df -h\n</command>", {"df -h"}},
      {"<command>a</command> text <command>\nb\nc\n</command>", {"a", "b\nc"}},
      {"<command> </command>", {}},
      {"<command>never closed", {}},
      {"<Command>x</Command>", {}},
      {"<command>a</command></command>", {"a"}},
  };
  for (const auto& c : cases) EXPECT_EQ(ExtractCommandBlocks(c.reply), c.want) << c.reply;
}

TEST(ExtractCommands, KeepsCommandLinesAndMarkedText) {
  EXPECT_EQ(ExtractCommands("1. 检查磁盘\n`df -h`\n```bash\n# 注释\n2."),
            (std::vector<std::string>{"1. 检查磁盘", "df -h"}));
  EXPECT_EQ(ExtractCommands("  3、 \n\n` ls `\n"), (std::vector<std::string>{" ls "}));
}

TEST(EstimateSeverity, OrderMatters) {
  const std::pair<const char*, const char*> cases[] = {
      {"Permission denied", "warning"},       {"fatal: permission", "warning"},
      {"bash: x: command not found", "info"}, {"kernel PANIC", "critical"},
      {"Out Of Memory", "critical"},          {"", "info"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(EstimateSeverity(in), want) << in;
}

TEST(IsPermissionError, Cases) {
  EXPECT_TRUE(IsPermissionError("sudo: a password is required"));
  EXPECT_TRUE(IsPermissionError("ls: cannot open: Permission\tDenied"));
  EXPECT_TRUE(IsPermissionError("Operation not permitted"));
  EXPECT_TRUE(IsPermissionError("are you root?"));
  EXPECT_FALSE(IsPermissionError("no such file"));
  EXPECT_FALSE(IsPermissionError("permissions ok"));
}

}  // namespace
}  // namespace ai
