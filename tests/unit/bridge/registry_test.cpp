// Typed argument decoding, the rejection convention and the emitter's delivery rules.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "bridge/emitter.h"
#include "bridge/registry.h"

using bridge::json;

namespace {
// Rec is decoded and encoded through the from_json and to_json found beside it, which lets a
// handler take a Rec argument or return one.
struct Rec {
  std::string name;
  int64_t port = 0;
};
// at() requires both fields, so an object without "port" fails and the registry reports it as
// argument 1.
void from_json(const json& j, Rec& r) {
  j.at("name").get_to(r.name);
  j.at("port").get_to(r.port);
}
void to_json(json& j, const Rec& r) { j = json{{"name", r.name}, {"port", r.port}}; }

// The handlers cover typed arguments, a failing Status, a Result return, a struct argument and a
// void return.
void Fill(bridge::Registry& r) {
  r.Add("S.Concat", [](std::string a, int64_t n, bool flag) {
    return a + ":" + std::to_string(n) + (flag ? "!" : "");
  });
  r.Add("S.Fail", [](std::string why) -> core::Status {
    // The wrapped errors come out joined with ": ", outermost first, as the S.Fail case expects.
    return core::FailWrap("SSH 连接失败", core::Wrap("获取凭据失败", core::Error(why)));
  });
  r.Add("S.Value", []() -> core::Result<Rec> { return Rec{"h", 22}; });
  r.Add("S.Record", [](Rec rec) { return rec.name + "@" + std::to_string(rec.port); });
  r.Add("S.Nothing", [](std::string) {});
}
}  // namespace

TEST(Registry, DecodesCallsAndRejects) {
  bridge::Registry r;
  Fill(r);
  // A whole double such as 7.0 is accepted for an integer, while 7.5, the text "7", or 1 for a
  // bool are refused; the count must match exactly, and an object in place of the array is
  // refused.
  struct Case {
    const char* name;
    json args;
    bool ok;
    json result;         // when ok
    const char* error;   // substring, when not ok
  } cases[] = {
      {"S.Concat", {"a", 7, true}, true, "a:7!", ""},
      {"S.Concat", {"a", 7.0, false}, true, "a:7", ""},
      {"S.Concat", {"a", 7.5, false}, false, nullptr, "参数 2"},
      {"S.Concat", {"a", "7", false}, false, nullptr, "参数 2"},
      {"S.Concat", {1, 7, false}, false, nullptr, "参数 1"},
      {"S.Concat", {"a", 7, 1}, false, nullptr, "参数 3"},
      {"S.Concat", {"a", 7}, false, nullptr, "参数个数不符"},
      {"S.Concat", {"a", 7, true, 1}, false, nullptr, "参数个数不符"},
      {"S.Concat", json::object(), false, nullptr, "参数必须是数组"},
      {"S.Fail", {"保险箱已锁定"}, false, nullptr, "SSH 连接失败: 获取凭据失败: 保险箱已锁定"},
      {"S.Value", json::array(), true, {{"name", "h"}, {"port", 22}}, ""},
      {"S.Record", {{{"name", "db"}, {"port", 2222}}}, true, "db@2222", ""},
      {"S.Record", {{{"name", "db"}}}, false, nullptr, "参数 1"},
      {"S.Nothing", {nullptr}, true, nullptr, ""},
      {"S.Missing", json::array(), false, nullptr, "未知的调用: S.Missing"},
  };
  for (const auto& c : cases) {
    auto res = r.Call(c.name, c.args);
    ASSERT_EQ(res.has_value(), c.ok) << c.name << " " << c.args.dump();
    if (c.ok) {
      EXPECT_EQ(*res, c.result) << c.name;
    } else {
      // A substring is checked because the message can carry decoding detail after the argument
      // number.
      EXPECT_NE(res.error().Message().find(c.error), std::string::npos)
          << c.name << ": " << res.error().Message();
    }
  }
}

namespace {
// Publish takes the lock because events arrive from several emitting threads at once.
class Collect : public bridge::EventSink {
 public:
  void Publish(std::shared_ptr<const std::string> ev) override {
    std::lock_guard lk(mu);
    // Each event is parsed back from its serialized text, so the tests see what a receiver would.
    events.push_back(json::parse(*ev));
  }
  std::mutex mu;
  std::vector<json> events;
};
}  // namespace

TEST(Emitter, DropsUntilAttachedThenKeepsEachThreadsOrder) {
  bridge::Emitter em;
  // The event count asserted below is 4 × 2000 + 1 = 8001, one short of every Emit call, which
  // shows this one was dropped.
  em.Emit("window:resized", nullptr);  // no application object yet: dropped, no error
  auto sink = std::make_shared<Collect>();
  em.Attach(sink);
  constexpr int kThreads = 4, kEach = 2000;
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; ++t) {
    ts.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) em.Emit("e:" + std::to_string(t), i);
    });
  }
  for (auto& t : ts) t.join();
  em.Emit("window:resized", nullptr);
  ASSERT_EQ(sink->events.size(), size_t{kThreads * kEach + 1});
  std::vector<int> next(kThreads, 0);
  // Only the order within each thread is checked: for thread t the data must run 0, 1, 2 and so
  // on, while threads may interleave. A name "e:3" gives t = 3 after substr(2). The final event is
  // skipped here and checked below.
  for (size_t i = 0; i + 1 < sink->events.size(); ++i) {
    const auto& ev = sink->events[i];
    int t = std::stoi(ev["name"].get<std::string>().substr(2));
    EXPECT_EQ(ev["data"].get<int>(), next[t]++);
  }
  EXPECT_EQ(sink->events.back(), (json{{"name", "window:resized"}, {"data", nullptr}}));
}

// A test fixture that unlistens and then destroys what its listener touches must not race
// with a call still running on an emitting thread.
TEST(Emitter, UnlistenWaitsForRunningCallsAndStopsLaterOnes) {
  bridge::Emitter em;
  std::promise<void> entered;
  std::promise<void> release;
  auto released = release.get_future().share();
  std::atomic<bool> finished{false};
  std::atomic<int> calls{0};
  // Only the first call blocks, between entered and release, so Unlisten can be called while a
  // call is running.
  uint64_t id = em.Listen([&](const std::string&, const json&) {
    if (calls.fetch_add(1) == 0) {
      entered.set_value();
      released.wait();
      finished = true;
    }
  });
  std::thread emitter([&] { em.Emit("e", nullptr); });
  entered.get_future().wait();
  // Unlisten runs on its own thread because it should block until the running call returns; on the
  // main thread it would never reach release.set_value. It reports finished as it was when
  // Unlisten returned.
  auto unlisten = std::async(std::launch::async, [&] {
    em.Unlisten(id);
    return finished.load();
  });
  release.set_value();
  EXPECT_TRUE(unlisten.get()) << "Unlisten returned while the listener still ran";
  emitter.join();
  // After Unlisten, a new Emit must not reach the listener, so calls stays at 1.
  em.Emit("e", nullptr);
  EXPECT_EQ(calls.load(), 1);

  // A listener may unlisten itself without waiting for its own call.
  uint64_t self = 0;
  int self_calls = 0;
  // self is captured by reference and set before any Emit, so the listener sees its real id;
  // unlistening from inside its own call must not wait for that call.
  self = em.Listen([&](const std::string&, const json&) {
    ++self_calls;
    em.Unlisten(self);
  });
  em.Emit("e", nullptr);
  em.Emit("e", nullptr);
  // The second Emit finds no listener, so only the first call counted.
  EXPECT_EQ(self_calls, 1);
}

TEST(Emitter, InvalidUtf8IsReplacedNotThrown) {
  bridge::Emitter em;
  auto sink = std::make_shared<Collect>();
  em.Attach(sink);
  // Each of the two invalid bytes becomes one U+FFFD, encoded as EF BF BD.
  em.Emit("terminal:output:x", {{"data", std::string("ok\xff\xfe")}});
  ASSERT_EQ(sink->events.size(), 1u);
  EXPECT_EQ(sink->events[0]["data"]["data"], "ok\xEF\xBF\xBD\xEF\xBF\xBD");
}

// For valid input, Serialize must produce byte for byte the envelope the JSON library would dump.
TEST(Emitter, SerializeMatchesTheJsonLibraryAndReplacesInvalidBytes) {
  const json valid[] = {
      "plain ascii",
      "quote \" backslash \\ slash /",
      std::string("controls \x01\x1b[31m\x7f\t\r\n\b\f", 20),
      "中文 日志 🚀 ✓ é",
      json::object({{"sessionId", "local-1"}, {"data", "x\x1b]0;title\x07"}, {"n", -42}, {"f", 1.5}}),
      json::array({nullptr, true, false, 0, "", json::array(), json::object()}),
      json::object({{"nested", json::object({{"list", json::array({"a", 1})}})}}),
  };
  for (const auto& v : valid) {
    EXPECT_EQ(bridge::Emitter::Serialize("ev", v), "{\"name\":\"ev\",\"data\":" + v.dump() + "}")
        << v.dump();
  }
  // In every case here, each byte of an invalid sequence becomes its own U+FFFD: the cut-short
  // two-byte sequence gives two, the four-byte one gives four.
  struct Bad {
    std::string in, out;
  } bad[] = {
      {"a\xff" "b", "a\xEF\xBF\xBD" "b"},
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},          // overlong slash
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
      {"\xE4\xB8", "\xEF\xBF\xBD\xEF\xBF\xBD"},          // cut short at the end
      {"\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  for (const auto& b : bad) {
    // The output is parsed back, since the escaping was already checked against the library above.
    auto parsed = json::parse(bridge::Emitter::Serialize("ev", b.in));
    EXPECT_EQ(parsed["data"], b.out);
  }
}

TEST(Registry, NumbersMustFitTheDeclaredType) {
  // Arguments as the bridge parses them: positive integers arrive unsigned, negative ones
  // signed, anything with a fraction or exponent as a double.
  bridge::Registry r;
  // Each handler returns its value as JSON, so the result shows the value after conversion to the
  // declared type.
  r.Add("N.Int", [](int v) { return json(v); });
  r.Add("N.I8", [](int8_t v) { return json(v); });
  r.Add("N.I64", [](int64_t v) { return json(v); });
  r.Add("N.U16", [](uint16_t v) { return json(v); });
  r.Add("N.U32", [](uint32_t v) { return json(v); });
  r.Add("N.U64", [](uint64_t v) { return json(v); });
  r.Add("N.F32", [](float v) { return json(v); });
  r.Add("N.F64", [](double v) { return json(v); });
  // A double is accepted for an integer only when whole and in range: 80.0 gives 80, 2147483648.0
  // is refused, and -0.0 gives 0. Unsigned types refuse -1 and -1.0. For uint64, 1e19 fits below
  // about 1.8447e19 but 1e20 does not. For int64, -2^63 is accepted and 2^63 is not. A float
  // refuses 1e300, and the largest uint64 becomes the nearest float, printed as a double.
  struct Case {
    const char* name;
    const char* arg;  // JSON text of the one argument
    const char* want;  // JSON text of the result, or nullptr when refused
  } cases[] = {
      {"N.Int", "2147483647", "2147483647"},
      {"N.Int", "-2147483648", "-2147483648"},
      {"N.Int", "2147483648", nullptr},
      {"N.Int", "-2147483649", nullptr},
      {"N.Int", "4294967376", nullptr},  // wrapped to 80 before
      {"N.Int", "80.0", "80"},
      {"N.Int", "2147483647.0", "2147483647"},
      {"N.Int", "2147483648.0", nullptr},
      {"N.Int", "-2147483648.0", "-2147483648"},
      {"N.Int", "1e300", nullptr},
      {"N.Int", "-1e300", nullptr},
      {"N.Int", "0.5", nullptr},
      {"N.Int", "-0.0", "0"},
      {"N.I8", "127", "127"},
      {"N.I8", "128", nullptr},
      {"N.I8", "-129", nullptr},
      {"N.I64", "9223372036854775807", "9223372036854775807"},
      {"N.I64", "-9223372036854775808", "-9223372036854775808"},
      {"N.I64", "9223372036854775808", nullptr},  // 2^63 became 0 before
      {"N.I64", "9223372036854775808.0", nullptr},
      {"N.I64", "-9223372036854775808.0", "-9223372036854775808"},
      {"N.I64", "9007199254740992.0", "9007199254740992"},
      {"N.U16", "65535", "65535"},
      {"N.U16", "65536", nullptr},
      {"N.U16", "-1", nullptr},
      {"N.U16", "-1.0", nullptr},
      {"N.U32", "4294967295", "4294967295"},
      {"N.U32", "4294967296", nullptr},
      {"N.U64", "18446744073709551615", "18446744073709551615"},
      {"N.U64", "-1", nullptr},
      {"N.U64", "18446744073709551616.0", nullptr},
      {"N.U64", "1e19", "10000000000000000000"},
      {"N.U64", "1e20", nullptr},
      {"N.F32", "1.5", "1.5"},
      {"N.F32", "1e300", nullptr},
      {"N.F32", "18446744073709551615", "1.8446744073709552e+19"},
      {"N.F64", "1e300", "1e+300"},
  };
  for (const auto& c : cases) {
    // Wrapping the text in brackets passes it as the one argument, parsed into the number types
    // the bridge would give it.
    const json args = json::parse(std::string("[") + c.arg + "]");
    auto res = r.Call(c.name, args);
    const std::string what = std::string(c.name) + "(" + c.arg + ")";
    if (c.want) {
      ASSERT_TRUE(res.has_value()) << what << ": " << res.error().Message();
      EXPECT_EQ(*res, json::parse(c.want)) << what;
    } else {
      // The streamed message is built only when the assertion fails, which is when res holds a
      // value, so dereferencing it there is defined.
      ASSERT_FALSE(res.has_value()) << what << " gave " << res->dump();
      // Every handler here takes one argument, so each refusal names argument 1.
      EXPECT_TRUE(res.error().Message().starts_with("参数 1 无法解析: ")) << what;
    }
  }
}
