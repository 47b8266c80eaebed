// The handle against real files: opening failures, a database locked by another process,
// settings, and the two stored timestamp forms.
#include "store/database.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>

#include "core/time_text.h"
#include "store/command_history.h"
#include "store/errors.h"
#include "store/settings_repo.h"
#include "unit/store/store_fixture.h"

using testutil::TempDir;
using namespace std::chrono_literals;

// The data directory path is a regular file, so the database under it cannot be created and Init
// fails. Each later call must then return an error rather than use a missing handle.
TEST(Database, UnopenableFileFailsEveryLaterOperationWithoutCrashing) {
  TempDir dir;
  std::string not_a_dir = dir.File("data");
  std::ofstream(not_a_dir) << "x";  // the data directory is a file

  auto s = store::Init(not_a_dir + "/velmora.db");
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().Message().rfind("连接数据库失败: ", 0), 0u) << s.error().Message();

  auto w = store::SetSetting("download_dir", "/tmp");
  ASSERT_FALSE(w.has_value());
  // A write after a failed Init carries the Init error text behind a fixed prefix.
  EXPECT_EQ(w.error().Message(), "数据库不可用: " + s.error().Message());
  // A failed read is no missing setting: callers that make a value for a missing one (the
  // agents' token) must not replace a stored one on a passing error.
  auto unreadable = store::GetSetting("ai_enabled");
  ASSERT_FALSE(unreadable);
  EXPECT_FALSE(store::IsSettingNotFound(unreadable.error()));
  EXPECT_TRUE(unreadable.error().Message().starts_with("读取设置 ai_enabled 失败: "))
      << unreadable.error().Message();
  store::CommandHistoryItem item;
  item.command = "ls";
  EXPECT_FALSE(store::AddCommandHistory(item).has_value());
  EXPECT_FALSE(store::ListCommandHistory("s").has_value());
  // Close runs even after a failed Init, so the next test starts without a handle.
  store::Close();
}

// The read-only checks; returns what went wrong, empty when all held.
std::string ReadOnlyDirectoryChecks(const std::string& data) {
  std::string bad;
  auto check = [&](bool ok, const std::string& what) {
    if (!ok) bad += what + "; ";
  };
  // No file yet: cannot be created.
  check(::chmod(data.c_str(), 0500) == 0, "chmod 0500");
  auto s = store::Init(data + "/velmora.db");
  // With no file yet, Init must fail because the file cannot be created in a 0500 directory.
  check(!s.has_value(), "a database was created in a read-only directory");
  if (!s) {
    check(s.error().Message().rfind("连接数据库失败: ", 0) == 0, "text: " + s.error().Message());
  }
  store::Close();

  // A file with a secret, then the directory turns read-only: whatever the outcome, the
  // stored value survives.
  check(::chmod(data.c_str(), 0700) == 0, "chmod 0700");
  check(store::Init(data + "/velmora.db").has_value(), "open writable");
  check(store::SetSetting("master_hash", "kept").has_value(), "first save");
  store::Close();
  check(::chmod(data.c_str(), 0500) == 0, "chmod 0500 again");
  (void)store::Init(data + "/velmora.db");
  (void)store::SetSetting("master_hash", "other");
  store::Close();
  check(::chmod(data.c_str(), 0700) == 0, "chmod 0700 again");
  check(store::Init(data + "/velmora.db").has_value(), "reopen");
  auto v = store::GetSetting("master_hash");
  check(v == "kept" || v == "other", "the stored value was lost");
  store::Close();
  return bad;
}

TEST(Database, ReadOnlyDataDirectory) {
  TempDir dir;
  std::string data = dir.File("data");
  ASSERT_EQ(::mkdir(data.c_str(), 0700), 0);
  // Non-root users are bound by directory modes, so the checks run in this process.
  if (::geteuid() != 0) {
    EXPECT_EQ(ReadOnlyDirectoryChecks(data), "");
    return;
  }
  // Root ignores directory permissions: the checks run in a child that has become an
  // ordinary user (nobody) and owns the directory.
  const uid_t nobody = 65534;
  // Both directories are given to nobody, so the child owns them after dropping to that uid and
  // can chmod data.
  ASSERT_EQ(::chown(dir.path().c_str(), nobody, nobody), 0);
  ASSERT_EQ(::chown(data.c_str(), nobody, nobody), 0);
  // The child's report comes back through this pipe. The parent reads until end of file, which
  // arrives once the child exits and its write end closes.
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  // The child ends with _exit, so the forked test process skips its exit handlers and static
  // destructors.
  if (pid == 0) {
    ::close(out[0]);
    // setgid comes before setuid, because once setuid drops root the process may no longer change
    // its group.
    std::string bad = ::setgid(nobody) == 0 && ::setuid(nobody) == 0 ? ReadOnlyDirectoryChecks(data)
                                                                     : "cannot become nobody";
    (void)!::write(out[1], bad.data(), bad.size());
    ::_exit(0);
  }
  ::close(out[1]);
  std::string bad;
  char buf[512];
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) bad.append(buf, n);
  ::close(out[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(bad, "");
}

// Another process holds the write lock: a write waits the busy time-out, then fails with
// SQLite's busy text, and the stored value is untouched.
TEST(Database, LockedByAnotherProcessWaitsThenFails) {
  TempDir dir;
  std::string path = dir.File("velmora.db");
  // A 300 ms busy time-out keeps the wait short; the later check allows 250 ms to absorb timer
  // slack.
  ASSERT_TRUE(store::Init(path, store::Options{.busy_timeout_ms = 300}).has_value());
  ASSERT_TRUE(store::SetSetting("download_dir", "/before").has_value());

  // Two pipes order the processes. The child writes to locked once it holds the exclusive lock,
  // then blocks reading release until the parent closes its write end.
  int locked[2], release[2];
  ASSERT_EQ(::pipe(locked), 0);
  ASSERT_EQ(::pipe(release), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(locked[0]);
    ::close(release[1]);
    sqlite3* db = nullptr;
    // BEGIN EXCLUSIVE takes the write lock. If setup fails, the child exits with 2 before
    // signalling, so the parent's read of locked returns 0 and its assertion stops the test.
    if (sqlite3_open(path.c_str(), &db) != SQLITE_OK ||
        sqlite3_exec(db, "BEGIN EXCLUSIVE; UPDATE settings SET value = 'child' WHERE key = 'x';",
                     nullptr, nullptr, nullptr) != SQLITE_OK) {
      ::_exit(2);
    }
    char c = 1;
    (void)!::write(locked[1], &c, 1);
    (void)!::read(release[0], &c, 1);  // until the parent closes its end
    sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(db);
    ::_exit(0);
  }
  ::close(locked[1]);
  ::close(release[0]);
  char c = 0;
  // Blocks until the child holds the lock, so the write below cannot start first.
  ASSERT_EQ(::read(locked[0], &c, 1), 1);

  auto start = std::chrono::steady_clock::now();
  auto w = store::SetSetting("download_dir", "/after");
  auto waited = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(w.has_value());
  // The error is SQLite's busy text, with no prefix added.
  EXPECT_EQ(w.error().Message(), "database is locked");
  EXPECT_GE(waited, 250ms);

  ::close(release[1]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ::close(locked[0]);

  // Once the child has rolled back, the earlier value is still stored and a retried write
  // succeeds.
  EXPECT_EQ(*store::GetSetting("download_dir"), "/before");
  EXPECT_TRUE(store::SetSetting("download_dir", "/after").has_value());
  EXPECT_EQ(*store::GetSetting("download_dir"), "/after");
  store::Close();
}

class Settings : public testutil::StoreTest {};

// A missing key fails with an error that IsSettingNotFound recognises. Setting an existing key
// replaces its value in the same single row.
TEST_F(Settings, MissingKeyAndUpsert) {
  auto missing = store::GetSetting("never_written");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Message(), "设置项不存在: never_written");
  EXPECT_TRUE(store::IsSettingNotFound(missing.error()));
  ASSERT_TRUE(store::SetSetting("mcp_port", "7333").has_value());
  ASSERT_TRUE(store::SetSetting("mcp_port", "8000").has_value());
  EXPECT_EQ(*store::GetSetting("mcp_port"), "8000");
  EXPECT_EQ(testutil::Column("SELECT COUNT(*) FROM settings WHERE key = 'mcp_port'")[0], "1");

  // ReplaceSettingIf writes only when the stored value equals the expected one, and returns
  // whether it wrote.
  EXPECT_EQ(store::ReplaceSettingIf("mcp_port", "7333", "1").value(), false);
  EXPECT_EQ(store::ReplaceSettingIf("mcp_port", "8000", "1").value(), true);
  EXPECT_EQ(*store::GetSetting("mcp_port"), "1");
}

TEST(DownloadDir, Rule) {
  const std::optional<std::string> home = "/home/ops";
  struct Case {
    std::string stored;
    std::optional<std::string> home;
    std::string want;
  } cases[] = {
      {"", home, "/home/ops/Desktop/VelmoraDownload"},
      {"~/dl", home, "/home/ops/dl"},
      {"~/dl/", home, "/home/ops/dl"},
      {"~", home, "/home/ops"},
      {"~/", home, "/home/ops"},
      {"~other/dl", home, "~other/dl"},
      {"~\\dl", home, "~\\dl"},
      {"/srv/dl", home, "/srv/dl"},
      {"~/dl", std::nullopt, "~/dl"},
      {"", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(store::DownloadDirFor(c.stored, c.home), c.want) << "stored=" << c.stored;
  }
}

// ---- the two stored timestamp forms ----

class StoredTime : public ::testing::Test {
 protected:
  // Pins TZ to a +0800 zone so local-time formatting is predictable. The previous value, or the
  // fact that none was set, is kept for TearDown.
  void SetUp() override {
    if (const char* tz = std::getenv("TZ")) saved_ = tz;
    ::setenv("TZ", "Asia/Shanghai", 1);
    ::tzset();
  }
  // tzset runs after every change so the C library rereads TZ.
  void TearDown() override {
    if (saved_) {
      ::setenv("TZ", saved_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }
  std::optional<std::string> saved_;
};

TEST_F(StoredTime, FormsWrittenAndRead) {
  // 2024-05-01 06:03:07.25 UTC
  core::SysTime t = core::SysTime(std::chrono::seconds(1714543387)) + 250ms;
  // The stored form is local time with offset and zone name. Trailing zeros of the fraction are
  // trimmed (.25), and a zero fraction is dropped entirely. FormatSqliteTime writes UTC to the
  // whole second.
  EXPECT_EQ(core::FormatStoredTime(t), "2024-05-01 14:03:07.25 +0800 CST");
  EXPECT_EQ(core::FormatStoredTime(core::SysTime(std::chrono::seconds(1714543387))),
            "2024-05-01 14:03:07 +0800 CST");
  EXPECT_EQ(core::FormatSqliteTime(t), "2024-05-01 06:03:07");

  core::SysTime whole(std::chrono::seconds(1714543387));
  // Texts without an offset read as UTC: 06:03 with no seconds lands 7 s before whole. A numeric
  // offset is honoured, so 06:03:07 at +0800 lands 8 h before whole. A zone name without an
  // offset, an empty text, and an impossible month or day all give nullopt.
  struct Case {
    const char* text;
    std::optional<core::SysTime> want;
  } cases[] = {
      {"2024-05-01 14:03:07.25 +0800 CST", t},
      {"2024-05-01 14:03:07.25 +0800 CST m=+0.016", t},
      {"2024-05-01 14:03:07 +0800 CST", whole},
      {"2024-05-01 06:03:07", whole},  // SQLite's CURRENT_TIMESTAMP, UTC
      {"2024-05-01T06:03:07Z", whole},
      {"2024-05-01 06:03:07.250", t},
      {"2024-05-01T14:03:07.25+08:00", t},
      {"2024-05-01 06:03", whole - 7s},
      {"2024-05-01", core::SysTime(std::chrono::seconds(1714521600))},
      {"2024-05-01 06:03:07 +0800", whole - 8h},
      {"", std::nullopt},
      {"yesterday", std::nullopt},
      {"2024-13-01 00:00:00", std::nullopt},
      {"2024-02-30 00:00:00", std::nullopt},
      {"2024-05-01 06:03:07 CST", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(core::ParseStoredTime(c.text), c.want) << c.text;
  }

  // Round trip at full precision, and texts of one zone order like their times.
  core::SysTime fine = t + std::chrono::nanoseconds(123456789) - 250ms;
  // Nanoseconds survive the round trip. Because the fraction is trimmed, "07 +0800" sorts before
  // "07.1 +0800", which sorts before "07.12 +0800", since a space sorts before both '.' and '2'.
  EXPECT_EQ(core::ParseStoredTime(core::FormatStoredTime(fine)), fine);
  EXPECT_LT(core::FormatStoredTime(whole), core::FormatStoredTime(whole + 100ms));
  EXPECT_LT(core::FormatStoredTime(whole + 100ms), core::FormatStoredTime(whole + 120ms));
}
