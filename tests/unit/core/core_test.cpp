// Errors, contexts, channels, the logger's two forms, the directory rules and time texts.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <future>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

#include "core/channel.h"
#include "core/context.h"
#include "core/context_errors.h"
#include "core/error.h"
#include "core/logger.h"
#include "core/paths.h"
#include "core/time_text.h"
#include "core/uuid.h"

using namespace std::chrono_literals;

TEST(Error, WrapKeepsWholeChainAndFindsSentinel) {
  const core::Error locked = core::Error::Sentinel("保险箱已锁定");
  core::Error e = core::Wrap("SSH 连接失败", core::Wrap("获取凭据失败", locked));
  EXPECT_EQ(e.Message(), "SSH 连接失败: 获取凭据失败: 保险箱已锁定");
  EXPECT_TRUE(core::Is(e, locked));
  // Same text, different identity: not the sentinel.
  EXPECT_FALSE(core::Is(core::Error("保险箱已锁定"), locked));
  EXPECT_FALSE(core::Is(e, core::Error::Sentinel("保险箱已锁定")));
}

TEST(Context, CancelReachesChildrenAndCallbacks) {
  auto root = core::Context::WithCancel(core::Context::Background());
  auto child = core::Context::WithCancel(root);
  std::atomic<int> calls{0};
  child.OnDone([&] { ++calls; });
  EXPECT_FALSE(child.Done());
  root.Cancel();
  EXPECT_TRUE(child.Done());
  EXPECT_EQ(child.Reason(), "context canceled");
  // The ending is known by identity, also through a wrapping, never by its text.
  EXPECT_TRUE(core::Is(core::Wrap("上传失败", child.Err()), core::ErrCanceled()));
  EXPECT_FALSE(core::Is(child.Err(), core::ErrDeadlineExceeded()));
  EXPECT_FALSE(core::Is(core::Error("context canceled"), core::ErrCanceled()));
  EXPECT_EQ(calls.load(), 1);
  // A callback added after the end runs at once; a second cancel changes nothing.
  child.OnDone([&] { ++calls; });
  root.Cancel();
  EXPECT_EQ(calls.load(), 2);
  // A child of an ended parent starts ended.
  EXPECT_TRUE(core::Context::WithCancel(root).Done());
}

// A waiter removes its callback and then destroys what the callback touches (a channel, a
// reply slot): the removal must not return while the ending thread still runs it.
TEST(Context, RemovingARunningCallbackWaitsForIt) {
  auto ctx = core::Context::WithCancel(core::Context::Background());
  std::promise<void> entered;
  std::promise<void> release;
  auto released = release.get_future().share();
  std::atomic<bool> finished{false};
  uint64_t id = ctx.OnDone([&] {
    entered.set_value();
    released.wait();
    finished = true;
  });
  std::thread ender([&] { ctx.Cancel(); });
  entered.get_future().wait();
  auto removed = std::async(std::launch::async, [&] {
    ctx.RemoveCallback(id);
    return finished.load();
  });
  release.set_value();
  EXPECT_TRUE(removed.get()) << "RemoveCallback returned while the callback still ran";
  ender.join();

  // A callback may remove itself and others while the context ends; removed ones never run.
  auto c2 = core::Context::WithCancel(core::Context::Background());
  int ran_second = 0;
  uint64_t second = 0;
  uint64_t first = c2.OnDone([&] {
    c2.RemoveCallback(first);
    c2.RemoveCallback(second);
  });
  second = c2.OnDone([&] { ++ran_second; });
  c2.Cancel();
  EXPECT_EQ(ran_second, 0);
  // One that ran at once (the context had ended) has nothing to remove.
  c2.RemoveCallback(c2.OnDone([] {}));
}

TEST(Context, DeadlineEndsWaiters) {
  auto ctx = core::Context::WithTimeout(core::Context::Background(), 50ms);
  EXPECT_TRUE(ctx.WaitFor(5s));
  EXPECT_EQ(ctx.Reason(), "context deadline exceeded");
  EXPECT_TRUE(core::Is(core::Context::WithCancel(ctx).Err(), core::ErrDeadlineExceeded()));
  // The child keeps the earlier deadline of its parent.
  auto parent = core::Context::WithTimeout(core::Context::Background(), 1h);
  auto child = core::Context::WithTimeout(parent, 2h);
  EXPECT_EQ(child.Deadline(), parent.Deadline());
}

namespace {
int ThreadCount() {
  FILE* f = std::fopen("/proc/self/status", "r");
  if (!f) return -1;
  char line[256];
  int n = -1;
  while (std::fgets(line, sizeof line, f)) {
    if (std::sscanf(line, "Threads: %d", &n) == 1) break;
  }
  std::fclose(f);
  return n;
}
}  // namespace

// Deadlines share one timer thread: a thousand pending ones start no thread each, and
// they still end in the order of their deadlines, while cancelled ones end at once.
TEST(Context, DeadlinesCostNoThreadEach) {
  if (ThreadCount() < 0) GTEST_SKIP() << "no /proc/self/status to count threads";
  auto warm = core::Context::WithTimeout(core::Context::Background(), 1ms);
  ASSERT_TRUE(warm.WaitFor(5s));  // the shared timer exists from here on
  const int before = ThreadCount();
  std::vector<core::Context> pending;
  for (int i = 0; i < 1000; ++i) {
    pending.push_back(core::Context::WithTimeout(core::Context::Background(), 1h));
  }
  EXPECT_EQ(ThreadCount(), before);
  pending[0].Cancel();
  EXPECT_EQ(pending[0].Reason(), "context canceled");
  EXPECT_FALSE(pending[1].Done());

  std::mutex mu;  // guards order
  std::condition_variable cv;
  std::vector<int> order;
  std::vector<core::Context> timed;
  for (int i : {3, 1, 2}) {
    timed.push_back(core::Context::WithTimeout(core::Context::Background(), i * 40ms));
    timed.back().OnDone([&, i] {
      std::lock_guard lk(mu);
      order.push_back(i);
      cv.notify_all();
    });
  }
  // A context's waiters may wake before its callbacks have run: wait for the callbacks.
  std::unique_lock lk(mu);
  ASSERT_TRUE(cv.wait_for(lk, 5s, [&] { return order.size() == 3; }));
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
}

TEST(Channel, BoundedOrderedCloseDrains) {
  core::Channel<int> ch(4);
  std::thread producer([&] {
    for (int i = 0; i < 1000; ++i) ASSERT_TRUE(ch.Send(i));
    ch.Close();
  });
  int expect = 0;
  while (auto v = ch.Receive()) {
    EXPECT_EQ(*v, expect++);
    EXPECT_LE(ch.Size(), 4u);
  }
  producer.join();
  EXPECT_EQ(expect, 1000);
  EXPECT_FALSE(ch.Send(1));
  EXPECT_FALSE(ch.Close());
}

TEST(Channel, BlockedSendAndReceiveGiveUpWithContext) {
  core::Channel<int> ch(1);
  ASSERT_TRUE(ch.TrySend(1));
  EXPECT_FALSE(ch.TrySend(2));
  auto ctx = core::Context::WithCancel(core::Context::Background());
  std::thread canceller([&] {
    std::this_thread::sleep_for(20ms);
    ctx.Cancel();
  });
  EXPECT_FALSE(ch.Send(2, &ctx));  // full until the context ends
  canceller.join();
  EXPECT_EQ(ch.Receive(&ctx).value_or(-1), 1);  // still drains what is there
  EXPECT_FALSE(ch.Receive(&ctx).has_value());   // empty and ended: gives up at once
}

TEST(Channel, ManyProducersLoseNothing) {
  core::Channel<int> ch(8);
  std::vector<std::thread> ps;
  for (int p = 0; p < 4; ++p) {
    ps.emplace_back([&] {
      for (int i = 0; i < 500; ++i) ch.Send(1);
    });
  }
  std::thread closer([&] {
    for (auto& t : ps) t.join();
    ch.Close();
  });
  int sum = 0;
  while (auto v = ch.Receive()) sum += *v;
  closer.join();
  EXPECT_EQ(sum, 2000);
}

namespace {
std::string ReadAll(FILE* f) {
  std::fflush(f);
  std::rewind(f);
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  return out;
}
}  // namespace

TEST(Logger, JsonLinesToFileAndOutputInOrder) {
  FILE* file = std::tmpfile();
  FILE* out = std::tmpfile();
  {
    core::Logger log(file, out);
    EXPECT_TRUE(log.JsonMode());
    log.Debug("terminal output", {{"sessionID", "local-1"}, {"len", 3}});
    log.Error("数据库初始化失败", {{"err", "disk \"full\"\n"}});
    std::string o = ReadAll(out);
    std::string f = ReadAll(file);
    EXPECT_EQ(o, f);
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t nl; (nl = o.find('\n', start)) != std::string::npos; start = nl + 1) {
      lines.push_back(o.substr(start, nl - start));
    }
    ASSERT_EQ(lines.size(), 2u);
    auto first = nlohmann::ordered_json::parse(lines[0]);
    std::vector<std::string> keys;
    for (auto& [k, v] : first.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"time", "level", "msg", "sessionID", "len"}));
    EXPECT_EQ(first["level"], "DEBUG");
    EXPECT_TRUE(core::ParseRfc3339(first["time"].get<std::string>()).has_value());
    // Milliseconds: "YYYY-MM-DDTHH:MM:SS.mmm" then the zone.
    EXPECT_EQ(first["time"].get<std::string>()[19], '.');
    auto second = nlohmann::json::parse(lines[1]);
    EXPECT_EQ(second["level"], "ERROR");
    EXPECT_EQ(second["err"], "disk \"full\"\n");
  }
  std::fclose(out);
}

TEST(Logger, TextFallbackAtInfoOnOutputOnly) {
  FILE* out = std::tmpfile();
  core::Logger log(nullptr, out);
  EXPECT_FALSE(log.JsonMode());
  log.Debug("hidden");
  log.Info("MCP server 启动失败", {{"err", "address in use"}, {"port", 7333}});
  std::string o = ReadAll(out);
  EXPECT_EQ(o.find("hidden"), std::string::npos);
  EXPECT_NE(o.find("level=INFO msg=\"MCP server 启动失败\" err=\"address in use\" port=7333"),
            std::string::npos)
      << o;
  std::fclose(out);
}

TEST(Logger, NewLoggerIsCreatedOnce) { EXPECT_EQ(&core::NewLogger(), &core::NewLogger()); }

TEST(Paths, DataAndLogDirectoryRules) {
  struct Case {
    std::optional<std::string> env, home;
    std::string data, logs;
  } cases[] = {
      {"/srv/velmora", "/home/a", "/srv/velmora", "/home/a/.velmora/logs"},
      {"", "/home/a", "/home/a/.velmora", "/home/a/.velmora/logs"},
      {std::nullopt, "/home/a/", "/home/a/.velmora", "/home/a/.velmora/logs"},
      {std::nullopt, std::nullopt, "./velmora_data", "./logs"},
      {"/srv/v", std::nullopt, "/srv/v", "./logs"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(core::DataDirFor(c.env, c.home, false), c.data);
    EXPECT_EQ(core::LogDirFor(c.home, false), c.logs);
  }
}

TEST(Paths, HomeDirectoryIsCreatedPrivateOverrideIsNot) {
  auto tmp = std::filesystem::temp_directory_path() / ("velmora-paths-" + core::NewUuid());
  std::string home = tmp.string();
  std::filesystem::create_directories(tmp);
  EXPECT_EQ(core::DataDirFor(std::nullopt, home, true), home + "/.velmora");
#ifndef _WIN32  // (mode bits are POSIX's; on Windows the profile folder's ACL keeps it private)
  auto perms = std::filesystem::status(tmp / ".velmora").permissions();
  EXPECT_EQ(perms & std::filesystem::perms::all, std::filesystem::perms::owner_all);
#endif
  core::LogDirFor(home, true);
  EXPECT_TRUE(std::filesystem::is_directory(tmp / ".velmora" / "logs"));
  std::string override_dir = (tmp / "elsewhere").string();
  EXPECT_EQ(core::DataDirFor(override_dir, home, true), override_dir);
  EXPECT_FALSE(std::filesystem::exists(override_dir));
  std::filesystem::remove_all(tmp);
}

TEST(TimeText, Rfc3339RoundTripAndForms) {
  auto t = core::ParseRfc3339("2024-05-01T06:03:07.250000000Z");
  ASSERT_TRUE(t);
  EXPECT_EQ(core::UnixNanos(*t), 1714543387250000000);
  struct Case {
    const char* text;
    bool ok;
  } cases[] = {{"2024-05-01T14:03:07.25+08:00", true}, {"2024-05-01 06:03:07Z", true},
               {"2024-05-01T06:03:07", false},         {"2024-13-01T06:03:07Z", false},
               {"2024-05-01T06:03:07.Z", false},       {"garbage", false}};
  for (const auto& c : cases) EXPECT_EQ(core::ParseRfc3339(c.text).has_value(), c.ok) << c.text;
  EXPECT_EQ(core::ParseRfc3339("2024-05-01T14:03:07.25+08:00"), t);
  std::string nano = core::Rfc3339Nano(*t);
  EXPECT_EQ(core::ParseRfc3339(nano), t) << nano;
}

TEST(Uuid, Version4Form) {
  std::string a = core::NewUuid(), b = core::NewUuid();
  EXPECT_NE(a, b);
  ASSERT_EQ(a.size(), 36u);
  EXPECT_EQ(a[14], '4');
  EXPECT_NE(std::string("89ab").find(a[19]), std::string::npos);
  for (char c : a) EXPECT_TRUE(c == '-' || (std::isxdigit(c) && !std::isupper(c))) << a;
}
