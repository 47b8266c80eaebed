// SecretString: its block is overwritten before it is freed, moves leave nothing behind, and
// only Clone() copies.
#include "core/secret.h"

#include <gtest/gtest.h>

#include <string>
#include <type_traits>
#include <vector>

namespace {

// What the watched allocator saw in each block as it was freed.
std::vector<std::string> freed_blocks;

// Allocates as usual, and records a block's bytes right before freeing it.
struct WatchingAlloc {
  using value_type = char;
  char* allocate(size_t n) { return std::allocator<char>().allocate(n); }
  void deallocate(char* p, size_t n) {
    freed_blocks.emplace_back(p, n);
    std::allocator<char>().deallocate(p, n);
  }
};
using Watched = core::BasicSecretString<WatchingAlloc>;

bool AllZero(const std::string& s) { return s.find_first_not_of('\0') == std::string::npos; }

static_assert(!std::is_copy_constructible_v<core::SecretString>);
static_assert(!std::is_copy_assignable_v<core::SecretString>);
static_assert(std::is_nothrow_move_constructible_v<core::SecretString>);

TEST(SecretString, EveryWayOfLettingGoWipesTheBlock) {
  const std::string key = "-----BEGIN OPENSSH PRIVATE KEY-----\nb3BlbnNzaC1rZXktdjE=";
  struct Case {
    const char* name;
    void (*let_go)(Watched&);
    const char* left;  // what the string holds afterwards
  } cases[] = {
      {"destroyed", [](Watched& s) { Watched gone = std::move(s); }, ""},
      {"wiped", [](Watched& s) { s.Wipe(); }, ""},
      {"assigned over", [](Watched& s) { s = Watched(std::string_view("other")); }, "other"},
      {"truncated then destroyed",
       [](Watched& s) {
         s.Truncate(3);
         Watched gone = std::move(s);
       },
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    freed_blocks.clear();
    {
      Watched s(key);
      ASSERT_EQ(s.View(), key);
      c.let_go(s);
      EXPECT_EQ(s.View(), c.left);
    }
    ASSERT_FALSE(freed_blocks.empty());
    const std::string& block = freed_blocks.front();  // the key's block is freed first
    EXPECT_EQ(block.size(), key.size() + 1);
    EXPECT_TRUE(AllZero(block)) << "the block still held: " << block;
    for (const auto& b : freed_blocks) EXPECT_TRUE(AllZero(b));
  }
}

TEST(SecretString, MovesHandOverCloneCopiesTakeWipesTheSource) {
  freed_blocks.clear();
  Watched a(std::string_view("hunter22"));
  const char* block = a.data();
  Watched b = std::move(a);
  EXPECT_EQ(b.data(), block) << "a move hands the block over, no copy is made";
  EXPECT_TRUE(a.empty());
  EXPECT_EQ(a.data(), nullptr);
  EXPECT_TRUE(freed_blocks.empty());

  Watched c = b.Clone();
  EXPECT_NE(c.data(), b.data());
  EXPECT_TRUE(c == b);
  EXPECT_TRUE(c == std::string_view("hunter22"));
  EXPECT_FALSE(c == std::string_view("hunter2"));
  EXPECT_STREQ(c.c_str(), "hunter22");

  std::string typed = "a password typed long enough to live on the heap";
  auto taken = core::SecretString::Take(typed);
  EXPECT_EQ(taken.View(), "a password typed long enough to live on the heap");
  EXPECT_TRUE(typed.empty());
  EXPECT_TRUE(AllZero(std::string(typed.data(), typed.capacity())));

  core::SecretString sized(5);
  EXPECT_EQ(sized.View(), std::string(5, '\0'));
  EXPECT_STREQ(core::SecretString().c_str(), "");
}

TEST(SecretString, WipeHelpers) {
  char buf[16];
  for (auto& ch : buf) ch = 'k';
  core::SecureWipe(buf, sizeof buf);
  EXPECT_TRUE(AllZero(std::string(buf, sizeof buf)));
  EXPECT_TRUE(core::ConstantTimeEqual("", ""));
  EXPECT_FALSE(core::ConstantTimeEqual("abc", "abd"));
  EXPECT_FALSE(core::ConstantTimeEqual("abc", "ab"));
}

}  // namespace
