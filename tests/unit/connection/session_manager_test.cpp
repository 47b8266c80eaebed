// The session manager with real local shells and an in-process event listener.
#include "connection/session_manager.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include "terminal/local_terminal.h"
#include "terminal/output_pump.h"

namespace connection {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// One recorded event, with the name and JSON payload exactly as the emitter delivered them.
struct Event {
  std::string name;
  json data;
};

// Records every event; optionally acknowledges output like a terminal view would.
class Recorder {
 public:
  // "data" output events are accumulated per session as text plus a byte count. Every other event,
  // including output events of another type such as PROCESS_EXITED, is kept whole in events_.
  explicit Recorder(bridge::Emitter& em) : em_(em) {
    id_ = em_.Listen([this](const std::string& name, const json& data) {
      std::lock_guard lk(mu_);
      if (name.rfind("terminal:output:", 0) == 0 && data.value("type", "") == "data") {
        auto d = data["data"].get<std::string>();
        out_bytes_[data["sessionId"].get<std::string>()] += d.size();
        text_[data["sessionId"].get<std::string>()] += d;
        // Keep only the tail of big floods.
        auto& t = text_[data["sessionId"].get<std::string>()];
        // The text is trimmed from 1 MiB back to its newest 512 KiB, while out_bytes_ keeps the
        // full count, so the flood tests can measure throughput without holding the flood in
        // memory.
        if (t.size() > (1 << 20)) t.erase(0, t.size() - (1 << 19));
      } else {
        events_.push_back({name, data});
      }
      cv_.notify_all();
    });
  }
  ~Recorder() { em_.Unlisten(id_); }

  bool WaitText(const std::string& sid, const std::string& needle,
                std::chrono::milliseconds limit = 15s) {
    std::unique_lock lk(mu_);
    // operator[] creates an empty entry for an unknown session, which is harmless under the lock
    // and simply never matches.
    return cv_.wait_for(lk, limit, [&] { return text_[sid].find(needle) != std::string::npos; });
  }
  // Events recorded before the call count too, so a wait that starts late still succeeds.
  bool WaitEvent(const std::string& name, std::chrono::milliseconds limit = 15s) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, limit, [&] {
      for (auto& e : events_) {
        if (e.name == name) return true;
      }
      return false;
    });
  }
  std::vector<Event> Events() {
    std::lock_guard lk(mu_);
    // Returns a copy, so callers can iterate without holding the lock while events keep arriving.
    return events_;
  }
  uint64_t Bytes(const std::string& sid) {
    std::lock_guard lk(mu_);
    return out_bytes_[sid];
  }
  std::string Text(const std::string& sid) {
    std::lock_guard lk(mu_);
    return text_[sid];
  }

 private:
  bridge::Emitter& em_;
  uint64_t id_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Event> events_;
  std::map<std::string, uint64_t> out_bytes_;
  std::map<std::string, std::string> text_;
};

class ManagerTest : public ::testing::Test {
 protected:
  core::Logger quiet_{nullptr, nullptr};
  bridge::Emitter em_;
  Recorder rec_{em_};
  Manager m_{&em_, nullptr, nullptr, nullptr, &quiet_};

  std::string OpenShell(const std::string& shell = "/bin/sh") {
    // Uses EXPECT rather than ASSERT because the helper returns a value; on failure the empty id
    // makes later steps fail visibly.
    auto id = m_.ConnectLocalWithShell(shell);
    EXPECT_TRUE(id.has_value()) << (id ? "" : id.error().Message());
    return id.value_or("");
  }
  terminal::LocalTerminal* Local(const std::string& id) {
    auto s = m_.GetSession(id);
    // Null for an unknown id or a terminal of another kind; the flow-control tests use it to reach
    // ReadingPaused.
    return s ? dynamic_cast<terminal::LocalTerminal*>(s->terminal.get()) : nullptr;
  }
};

TEST_F(ManagerTest, ShellExitGivesEventsInOrderAndDisconnectedStatus) {
  std::string id = OpenShell();
  auto s = m_.GetSession(id);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->status, "connected");
  EXPECT_EQ(s->host.id, "local");
  EXPECT_EQ(s->host.name, "Local");
  m_.SignalReady(id);
  ASSERT_TRUE(m_.SendInput(id, "exit\n"));
  ASSERT_TRUE(rec_.WaitEvent("terminal:disconnected:" + id));
  auto evs = rec_.Events();
  // Both positions start at size(), so a missing PROCESS_EXITED event (index size() is not less
  // than disc) or a missing disconnect makes the ASSERT_LT below fail.
  size_t exited = evs.size(), disc = evs.size();
  for (size_t i = 0; i < evs.size(); ++i) {
    if (evs[i].name == "terminal:output:" + id && evs[i].data["data"] == "PROCESS_EXITED") {
      EXPECT_EQ(evs[i].data["type"], "event");
      EXPECT_FALSE(evs[i].data["timestamp"].get<std::string>().empty());
      exited = i;
    }
    if (evs[i].name == "terminal:disconnected:" + id) {
      disc = i;
      EXPECT_EQ(evs[i].data["message"], "本地终端进程已退出");
      EXPECT_EQ(evs[i].data["hostId"], "local");
      EXPECT_EQ(evs[i].data["hostName"], "Local");
      EXPECT_EQ(evs[i].data["sessionId"], id);
    }
  }
  ASSERT_LT(exited, disc);
  // The status may change slightly after the event is emitted, so it is polled for up to 10 s.
  for (int i = 0; i < 1000 && m_.GetSession(id)->status != "disconnected"; ++i)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(m_.GetSession(id)->status, "disconnected");
  auto w = m_.SendInput(id, "ls\n");
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().Message(), "本地终端已退出");
  // Input is refused once the shell is gone, but the recorded output stays readable until the tab
  // is closed.
  EXPECT_TRUE(m_.RecentOutput(id, 0)) << "a disconnected session keeps its buffer";
  ASSERT_TRUE(m_.Disconnect(id));
  EXPECT_TRUE(rec_.WaitEvent("session:closed"));
}

// Every way a session ends reaches the subscribers exactly once, whatever happens after.
TEST_F(ManagerTest, EverySessionEndingIsAnnouncedOnce) {
  struct Heard {
    std::string id;
    SessionEnding why;
  };
  std::mutex mu;  // guards heard
  std::condition_variable cv;
  std::vector<Heard> heard;
  // The subscriber may be called from other threads, so heard is guarded and each call wakes
  // wait_for.
  m_.AddEndingSubscriber([&](const std::string& id, SessionEnding why) {
    std::lock_guard lk(mu);
    heard.push_back({id, why});
    cv.notify_all();
  });
  auto heard_for = [&](const std::string& id) {
    std::lock_guard lk(mu);
    std::vector<SessionEnding> out;
    for (auto& h : heard) {
      if (h.id == id) out.push_back(h.why);
    }
    return out;
  };
  auto wait_for = [&](const std::string& id) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, 15s, [&] {
      for (auto& h : heard) {
        if (h.id == id) return true;
      }
      return false;
    });
  };

  struct Case {
    const char* what;
    std::function<void(const std::string& id)> end;
    SessionEnding want;
  } cases[] = {
      {"the tab is closed", [&](const std::string& id) { ASSERT_TRUE(m_.Disconnect(id)); },
       SessionEnding::kUserDisconnect},
      {"the shell exits, then the tab is closed",
       [&](const std::string& id) {
         m_.SignalReady(id);
         ASSERT_TRUE(m_.SendInput(id, "exit\n"));
         ASSERT_TRUE(wait_for(id));
         ASSERT_TRUE(m_.Disconnect(id));
       },
       SessionEnding::kProcessExited},
      {"a reconnect replaces it",
       [&](const std::string& id) {
         Host h;
         h.id = "gone";
         h.type = "ssh";
         EXPECT_FALSE(m_.ReconnectSSH(id, h));  // no SSH here: the new one fails, the old ends
       },
       SessionEnding::kReplaced},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string id = OpenShell();
    c.end(id);
    ASSERT_TRUE(wait_for(id));
    // Exactly one announcement per session, and the session is gone from the manager afterwards.
    EXPECT_EQ(heard_for(id), std::vector<SessionEnding>{c.want});
    EXPECT_FALSE(m_.GetSession(id).has_value());
  }
  // The application quits with two sessions open; one of them had already exited.
  std::string a = OpenShell(), b = OpenShell();
  m_.SignalReady(b);
  ASSERT_TRUE(m_.SendInput(b, "exit\n"));
  ASSERT_TRUE(wait_for(b));
  // CloseAll announces kCloseAll for the live session, while b, which already announced its exit,
  // is not announced again.
  m_.CloseAll();
  EXPECT_EQ(heard_for(a), std::vector<SessionEnding>{SessionEnding::kCloseAll});
  EXPECT_EQ(heard_for(b), std::vector<SessionEnding>{SessionEnding::kProcessExited});
}

TEST_F(ManagerTest, LockRulesAndLockEvents) {
  // cat echoes whatever reaches it, so the recorded text shows exactly which input got through.
  std::string id = OpenShell("cat");  // cat echoes what reaches it
  m_.SignalReady(id);
  // Locking an unknown id does nothing; the loop below also checks that it emitted no lock event.
  m_.LockSession("no-such-session");
  EXPECT_FALSE(m_.IsSessionLocked("no-such-session"));
  m_.LockSession(id);
  EXPECT_TRUE(m_.IsSessionLocked(id));
  struct Case {
    std::string input;
    bool from_mcp;
    bool reaches;
  };
  // Each case is followed by a marker the MCP path always delivers; what lies between two
  // markers is what reached the program.
  const Case cases[] = {
      {"ls\r", false, false},
      {"\x03\x03", false, false},
      {"ls\r", true, true},
  };
  int n = 0;
  for (const auto& c : cases) {
    auto st = c.from_mcp ? m_.SendInputFromMCP(id, c.input) : m_.SendInput(id, c.input);
    ASSERT_TRUE(st) << st.error().Message();
    std::string marker = "MARK" + std::to_string(n++) + "\r";
    ASSERT_TRUE(m_.SendInputFromMCP(id, marker));
    ASSERT_TRUE(rec_.WaitText(id, "MARK" + std::to_string(n - 1)));
  }
  std::string text = rec_.Text(id);
  ASSERT_NE(text.find("ls"), std::string::npos) << text;
  // The first "ls" in the text must come after MARK1, so the user's "ls", sent before MARK0, never
  // arrived.
  EXPECT_GT(text.find("ls"), text.find("MARK1")) << "only the MCP \"ls\" may arrive: " << text;
  EXPECT_EQ(text.find("^C"), std::string::npos) << "0x03 0x03 from the user must be dropped";
  // A lone Ctrl-C from the user passes: cat dies of it.
  ASSERT_TRUE(m_.SendInput(id, "\x03"));
  EXPECT_TRUE(rec_.WaitEvent("terminal:disconnected:" + id));
  m_.UnlockSession(id);
  auto evs = rec_.Events();
  std::vector<std::pair<bool, std::string>> locks;
  for (auto& e : evs) {
    if (e.name == "terminal:lock:" + id) locks.emplace_back(e.data["locked"], e.data["reason"]);
    EXPECT_NE(e.name, "terminal:lock:no-such-session");
  }
  // Exactly one lock event with reason "ai" and one unlock event with an empty reason.
  EXPECT_EQ(locks, (std::vector<std::pair<bool, std::string>>{{true, "ai"}, {false, ""}}));
}

// Typing that races an agent taking the lock: every write the manager reports as written
// reaches the program before the agent's first keys, and none it held back ever arrives.
TEST_F(ManagerTest, TypingRacingTheLockLandsBeforeTheAgentOrNotAtAll) {
  std::string id = OpenShell("cat");
  m_.SignalReady(id);
  // Only the typist thread touches outcomes until the join, so the vector needs no lock.
  std::vector<connection::InputOutcome> outcomes;
  std::atomic<int> written{0};
  std::thread typist([&] {
    // Types until held back (bounded, should the lock never come).
    for (int i = 0; i < 100000; ++i) {
      auto r = m_.WriteInput(id, "u" + std::to_string(i) + "\r", connection::InputSource::kUser);
      ASSERT_TRUE(r) << r.error().Message();
      outcomes.push_back(*r);
      written.fetch_add(1);
      if (*r == connection::InputOutcome::kHeldByAgent) break;
    }
  });
  // Let some typing through, then take the lock while it goes on and type as the agent.
  while (written.load() < 20) std::this_thread::yield();
  m_.LockSession(id);
  ASSERT_TRUE(m_.SendInputFromMCP(id, "AGENT\r"));
  typist.join();
  ASSERT_TRUE(rec_.WaitText(id, "AGENT"));
  ASSERT_TRUE(m_.SendInputFromMCP(id, "END\r"));
  ASSERT_TRUE(rec_.WaitText(id, "END"));
  const std::string text = rec_.Text(id);
  const size_t agent = text.find("AGENT");
  for (size_t i = 0; i < outcomes.size(); ++i) {
    const std::string line = "u" + std::to_string(i) + "\r";
    const size_t at = text.find(line);
    // A write reported as written must appear before AGENT. A held-back write must never appear.
    if (outcomes[i] == connection::InputOutcome::kWritten) {
      EXPECT_LT(at, agent) << line << " was written but arrived after the agent: " << text;
    } else {
      EXPECT_EQ(at, std::string::npos) << line << " was held back but arrived";
    }
  }
  // The typist stopped because it was held back, not because it ran out of iterations.
  EXPECT_EQ(outcomes.back(), connection::InputOutcome::kHeldByAgent);
  m_.UnlockSession(id);
}

TEST_F(ManagerTest, RecentOutputAndOutputMarks) {
  std::string id = OpenShell();
  m_.SignalReady(id);
  ASSERT_TRUE(m_.SendInput(id, "printf '\\033[31mred\\033[0m\\n'; echo DONE_$((2*3))\n"));
  ASSERT_TRUE(rec_.WaitText(id, "DONE_6"));
  // The forwarding task appends before it emits: the buffer has it by now.
  auto all = m_.RecentOutput(id, 0);
  ASSERT_TRUE(all);
  EXPECT_NE(all->find("red\r\n"), std::string::npos);
  // The colour escape sequence is stripped, while the text and the terminal's "\r\n" remain.
  EXPECT_EQ(all->find("\x1b[31m"), std::string::npos);
  // A size beyond the buffer gives all of it (the prompt may have arrived in between).
  auto bigger = m_.RecentOutput(id, 1 << 30);
  // Asking for more than is kept returns everything. Output may arrive between the two calls, so
  // the larger copy is compared by its prefix.
  EXPECT_EQ(bigger->rfind(*all, 0), 0u) << *bigger;
  auto tail = m_.RecentOutput(id, 4);
  EXPECT_EQ(tail->size(), 4u);
  auto mark = m_.OutputTotal(id);
  ASSERT_TRUE(mark);
  ASSERT_TRUE(m_.SendInput(id, "echo AFTER_$((3*3))\n"));
  ASSERT_TRUE(rec_.WaitText(id, "AFTER_9"));
  // OutputSince returns only the bytes appended after the total taken as mark, so the earlier
  // DONE_6 is excluded.
  auto since = m_.OutputSince(id, *mark);
  ASSERT_TRUE(since);
  EXPECT_NE(since->find("AFTER_9"), std::string::npos);
  EXPECT_EQ(since->find("DONE_6"), std::string::npos);
}

TEST_F(ManagerTest, UnknownSessionsAndBadInput) {
  const std::string ghost = "local-0";
  // Each lookup on an unknown id fails with this prefix followed by the id.
  auto want = std::string("会话不存在: ") + ghost;
  EXPECT_EQ(m_.Disconnect(ghost).error().Message(), want);
  EXPECT_EQ(m_.SendInput(ghost, "x").error().Message(), want);
  EXPECT_EQ(m_.SendInputFromMCP(ghost, "x").error().Message(), want);
  EXPECT_EQ(m_.RecentOutput(ghost, 0).error().Message(), want);
  EXPECT_EQ(m_.ResizeTerminal(ghost, 80, 24).error().Message(), want);
  EXPECT_EQ(m_.OutputTotal(ghost).error().Message(), want);
  EXPECT_EQ(m_.GetSSHClient(ghost).error().Message(), "会话 local-0 没有活跃的 SSH 连接");
  // These calls return nothing and must accept an unknown id without creating a session, which the
  // GetSession check confirms.
  m_.SignalReady(ghost);
  m_.AttachView(ghost);
  m_.AckOutput(ghost, 100);
  m_.DetachView(ghost);
  EXPECT_FALSE(m_.GetSession(ghost));
  EXPECT_FALSE(m_.ConnectSSH(core::Context::Background(), Host{}).has_value());

  std::string id = OpenShell();
  // Zero and oversized dimensions are refused; an ordinary size is accepted.
  EXPECT_FALSE(m_.ResizeTerminal(id, 0, 0));
  EXPECT_FALSE(m_.ResizeTerminal(id, 10000, 10000));
  EXPECT_TRUE(m_.ResizeTerminal(id, 100, 30));
  // A directory cannot be started as a shell, and the error carries both failure prefixes. A
  // made-up shell name, by contrast, still yields a session.
  auto bad = m_.ConnectLocalWithShell("/");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message().rfind("创建本地终端失败: 启动本地终端失败: ", 0), 0u)
      << bad.error().Message();
  EXPECT_TRUE(m_.ConnectLocalWithShell("definitely-not-a-shell").has_value());
}

TEST_F(ManagerTest, ActiveSessionDisconnectAndCloseAll) {
  std::string a = OpenShell(), b = OpenShell();
  m_.SetActiveSession(a);
  // An unregistered id leaves the active session unchanged.
  m_.SetActiveSession("not-registered");
  auto act = m_.GetActiveSession();
  EXPECT_TRUE(act.found);
  EXPECT_EQ(act.id, a);
  EXPECT_EQ(act.info.id, a);
  EXPECT_EQ(m_.GetSessions().size(), 2u);
  ASSERT_TRUE(m_.Disconnect(a));
  // Closing the active session clears it, and setting "" clears it as well.
  EXPECT_FALSE(m_.GetActiveSession().found);
  m_.SetActiveSession(b);
  m_.SetActiveSession("");
  EXPECT_FALSE(m_.GetActiveSession().found);
  auto closed = rec_.Events();
  ASSERT_FALSE(closed.empty());
  EXPECT_EQ(closed.back().name, "session:closed");
  EXPECT_EQ(closed.back().data["sessionId"], a);

  size_t before = rec_.Events().size();
  // CloseAll empties the manager but emits no session:closed; the check waits 200 ms for stray
  // events.
  m_.CloseAll();
  EXPECT_TRUE(m_.GetSessions().empty());
  std::this_thread::sleep_for(200ms);
  for (size_t i = before; i < rec_.Events().size(); ++i) {
    EXPECT_NE(rec_.Events()[i].name, "session:closed");
  }
}

TEST_F(ManagerTest, McpSessionsAreAnnounced) {
  auto id = m_.OpenLocalForMCP("");
  ASSERT_TRUE(id);
  ASSERT_TRUE(rec_.WaitEvent("session:opened"));
  auto evs = rec_.Events();
  // The check assumes the opened event is the first thing recorded by this fresh fixture.
  EXPECT_EQ(evs[0].data["id"], *id);
  EXPECT_EQ(evs[0].data["isLocal"], true);
  EXPECT_EQ(evs[0].data["type"], "local");
}

TEST_F(ManagerTest, FloodWithoutViewNeverStalls) {
  std::string id = OpenShell("yes");
  m_.SignalReady(id);
  // No view attached: nobody acknowledges, output must keep flowing.
  for (int i = 0; i < 1500 && rec_.Bytes(id) < (16u << 20); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_GE(rec_.Bytes(id), 16u << 20);
  EXPECT_FALSE(Local(id)->ReadingPaused());
  auto total = m_.OutputTotal(id);
  EXPECT_GE(*total, 16u << 20);
  // After 16 MiB the buffer is full and holds exactly kCapacity bytes.
  EXPECT_EQ(m_.RecentOutput(id, 0)->size(), OutputBuffer::kCapacity);
}

TEST_F(ManagerTest, FlowControlPausesResumesAndCtrlCEndsAFloodPromptly) {
  std::string id = OpenShell();
  m_.AttachView(id);
  m_.SignalReady(id);
  ASSERT_TRUE(m_.SendInput(id, "yes\n"));
  auto* t = Local(id);
  ASSERT_TRUE(t);
  // The view is attached but never acknowledges, so reading must pause.
  for (int i = 0; i < 1000 && !t->ReadingPaused(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(t->ReadingPaused()) << "no pause with a view that never acknowledges";
  // What was read before the pause is still on its way to the listener; once it has arrived,
  // nothing more comes.
  uint64_t at_pause = rec_.Bytes(id);
  // Bytes already read keep arriving after the pause. Counting settles once five 100 ms checks in
  // a row see the same total, with a 20 s cap, and a further 300 ms must add nothing.
  for (int i = 0, same = 0; i < 200 && same < 5; ++i) {
    std::this_thread::sleep_for(100ms);
    uint64_t now = rec_.Bytes(id);
    same = now == at_pause ? same + 1 : 0;
    at_pause = now;
  }
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(rec_.Bytes(id), at_pause) << "output kept flowing while paused";
  // Bounded: what was read before the view attached plus the window plus one read.
  EXPECT_LE(at_pause,
            terminal::OutputPump::kPendingLimit + terminal::OutputPump::kHighWater + 65536);

  // The view catches up: reading resumes.
  m_.AckOutput(id, at_pause);
  for (int i = 0; i < 500 && rec_.Bytes(id) == at_pause; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_GT(rec_.Bytes(id), at_pause);
  for (int i = 0; i < 1000 && !t->ReadingPaused(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(t->ReadingPaused());

  // Ctrl-C while paused; a view acknowledging what it gets brings back the prompt.
  ASSERT_TRUE(m_.SendInput(id, "\x03"));
  ASSERT_TRUE(m_.SendInput(id, "echo BACK_$((20+22))\n"));
  std::atomic<bool> stop{false};
  std::thread view([&] {
    uint64_t acked = 0;
    while (!stop) {
      uint64_t now = rec_.Bytes(id);
      // The comma operator both acknowledges the new bytes and advances acked in one statement.
      if (now > acked) m_.AckOutput(id, now - acked), acked = now;
      std::this_thread::sleep_for(2ms);
    }
  });
  bool back = rec_.WaitText(id, "BACK_42", 20s);
  stop = true;
  view.join();
  EXPECT_TRUE(back);

  // Closing a paused session must not hang.
  ASSERT_TRUE(m_.SendInput(id, "yes\n"));
  for (int i = 0; i < 1000 && !t->ReadingPaused(); ++i) std::this_thread::sleep_for(10ms);
  // Disconnect runs on another thread so a hang becomes a 10 s timeout instead of a stuck test.
  auto closing = std::async(std::launch::async, [&] { return m_.Disconnect(id); });
  ASSERT_EQ(closing.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(closing.get());
}

TEST_F(ManagerTest, DetachAllViewsReleasesPausedSessions) {
  std::string id = OpenShell("yes");
  m_.AttachView(id);
  m_.SignalReady(id);
  auto* t = Local(id);
  for (int i = 0; i < 1000 && !t->ReadingPaused(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(t->ReadingPaused());
  uint64_t at_pause = rec_.Bytes(id);
  // Dropping every view lifts the pause, after which at least 4 MiB more must flow.
  m_.DetachAllViews();
  for (int i = 0; i < 3000 && rec_.Bytes(id) < at_pause + (4u << 20); ++i)
    std::this_thread::sleep_for(10ms);
  EXPECT_GE(rec_.Bytes(id), at_pause + (4u << 20));
}

// Every "data" output event of one session with the total it carries, as a page sees them.
class OutputLog {
 public:
  // Records each "data" chunk of one session together with the running total the event carried.
  OutputLog(bridge::Emitter& em, std::string sid) : em_(em), sid_(std::move(sid)) {
    id_ = em_.Listen([this](const std::string& name, const json& data) {
      if (name != "terminal:output:" + sid_ || data.value("type", "") != "data") return;
      std::lock_guard lk(mu_);
      chunks_.push_back({data["total"].get<uint64_t>(), data["data"].get<std::string>()});
      cv_.notify_all();
    });
  }
  ~OutputLog() { em_.Unlisten(id_); }
  struct Chunk {
    uint64_t total;
    std::string data;
  };
  std::vector<Chunk> Chunks() {
    std::lock_guard lk(mu_);
    return chunks_;
  }
  bool Wait(const std::string& needle, std::chrono::milliseconds limit = 20s) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, limit, [&] {
      // Only the newest chunks: the needle is printed last.
      for (size_t i = chunks_.size() > 8 ? chunks_.size() - 8 : 0; i < chunks_.size(); ++i) {
        if (chunks_[i].data.find(needle) != std::string::npos) return true;
      }
      return false;
    });
  }

 private:
  bridge::Emitter& em_;
  std::string sid_;
  uint64_t id_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Chunk> chunks_;
};

TEST_F(ManagerTest, SnapshotThenNewOutputHasNoGapAndNoDuplicate) {
  std::string id = OpenShell();
  OutputLog log(em_, id);
  m_.SignalReady(id);
  // Prints enough to take many chunks, but the assertion below requires it to stay under the
  // buffer's capacity, so nothing is trimmed.
  ASSERT_TRUE(m_.SendInput(id, "seq 1 150000; echo END_$((6*7))\n"));
  // Snapshots taken while the flood is being forwarded, like a page reloaded mid-output.
  std::vector<SessionSnapshot> snaps;
  for (int i = 0; i < 40; ++i) {
    auto s = m_.Snapshot(id);
    ASSERT_TRUE(s) << s.error().Message();
    snaps.push_back(std::move(*s));
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_TRUE(log.Wait("END_42"));
  auto chunks = log.Chunks();
  std::string whole;
  uint64_t total = 0;
  for (auto& c : chunks) {
    whole += c.data;
    total += c.data.size();
    // Each event's total is the running sum including its own data. For example, chunks of 10 and
    // 5 bytes carry totals 10 and 15.
    ASSERT_EQ(c.total, total) << "an event's total is the output count after its data";
  }
  ASSERT_LT(whole.size(), OutputBuffer::kCapacity) << "the test wants an untrimmed buffer";
  bool some_mid_flood = false;
  for (auto& snap : snaps) {
    ASSERT_LE(snap.mark, whole.size());
    // A snapshot's data is exactly the first mark bytes of all output.
    EXPECT_EQ(snap.data, whole.substr(0, snap.mark));
    // The page's rule: events at or below the mark are already shown, the others are new.
    std::string view = snap.data;
    for (auto& c : chunks) {
      if (c.total <= snap.mark) continue;
      // A chunk counted as new must start at or after the mark. With mark 100, a 60-byte chunk
      // with total 150 would start at 90 and overlap the snapshot.
      ASSERT_GE(c.total - c.data.size(), snap.mark) << "an event straddles the mark";
      view += c.data;
    }
    EXPECT_EQ(view, whole);
    // At least one snapshot must fall strictly inside the output, or the gap check above proved
    // nothing.
    if (snap.mark > 0 && snap.mark < whole.size()) some_mid_flood = true;
  }
  EXPECT_TRUE(some_mid_flood) << "no snapshot fell inside the output";
}

TEST_F(ManagerTest, SnapshotCarriesSizeAndStatusAndStartsOnALineAfterTrimming) {
  std::string id = OpenShell();
  auto first = m_.Snapshot(id);
  ASSERT_TRUE(first);
  // A new session reports the initial size, status connected and mark 0.
  EXPECT_EQ(first->cols, kInitialCols);
  EXPECT_EQ(first->rows, kInitialRows);
  EXPECT_EQ(first->status, "connected");
  EXPECT_EQ(first->mark, 0u);
  ASSERT_TRUE(m_.ResizeTerminal(id, 101, 33));
  EXPECT_FALSE(m_.ResizeTerminal(id, 0, 0));  // a refused size is not remembered
  auto resized = m_.Snapshot(id);
  EXPECT_EQ(resized->cols, 101);
  EXPECT_EQ(resized->rows, 33);
  // The snapshot converts to JSON carrying all five fields a page needs.
  json j = *resized;
  for (const char* key : {"data", "mark", "cols", "rows", "status"})
    EXPECT_TRUE(j.contains(key)) << key;

  // More than the buffer keeps, in lines of multi-byte characters: the copy starts on a line.
  m_.SignalReady(id);
  // About 200000 lines of around 30 bytes each exceed the buffer, so the copy is trimmed.
  ASSERT_TRUE(m_.SendInput(id,
                           "i=0; while [ $i -lt 200000 ]; do echo \"行$i 终端输出内容\"; "
                           "i=$((i+1)); done; echo FIN_$((5*5))\n"));
  ASSERT_TRUE(rec_.WaitText(id, "FIN_25", 60s));
  auto big = m_.Snapshot(id);
  ASSERT_TRUE(big);
  EXPECT_GT(big->mark, OutputBuffer::kCapacity);
  EXPECT_LE(big->data.size(), OutputBuffer::kCapacity);
  // After trimming, the copy starts at the beginning of a line, so it never begins mid-character;
  // dump, which rejects invalid UTF-8, must not throw.
  EXPECT_EQ(big->data.rfind("行", 0), 0u) << big->data.substr(0, 40);
  EXPECT_NO_THROW((void)json(big->data).dump());

  ASSERT_TRUE(m_.SendInput(id, "exit\n"));
  ASSERT_TRUE(rec_.WaitEvent("terminal:disconnected:" + id));
  for (int i = 0; i < 200 && m_.Snapshot(id)->status != "disconnected"; ++i)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(m_.Snapshot(id)->status, "disconnected");
  EXPECT_EQ(m_.Snapshot("local-0").error().Message(), "会话不存在: local-0");
}

TEST_F(ManagerTest, FlowControlStaysEngagedUntilTheLastViewDetaches) {
  std::string id = OpenShell("yes");
  auto* t = Local(id);
  ASSERT_TRUE(t);
  m_.AttachView(id);  // the first page
  m_.AttachView(id);  // a second page on the same session
  // Two attaches and one detach leave one view, which still pauses the reader.
  m_.DetachView(id);  // one of them goes away: the other still governs
  m_.SignalReady(id);
  for (int i = 0; i < 1000 && !t->ReadingPaused(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(t->ReadingPaused()) << "the remaining view lost flow control";
  // Either view's acknowledgements let it go on.
  uint64_t at_pause = rec_.Bytes(id);
  m_.AckOutput(id, at_pause);
  for (int i = 0; i < 500 && rec_.Bytes(id) == at_pause; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_GT(rec_.Bytes(id), at_pause);
  // The last view goes: nothing waits for acknowledgements any more.
  m_.DetachView(id);
  m_.DetachView(id);  // an extra detach does not underflow the count
  uint64_t released = rec_.Bytes(id);
  for (int i = 0; i < 3000 && rec_.Bytes(id) < released + (4u << 20); ++i)
    std::this_thread::sleep_for(10ms);
  EXPECT_GE(rec_.Bytes(id), released + (4u << 20));
  EXPECT_FALSE(t->ReadingPaused());
}

TEST_F(ManagerTest, BusyWhileAProgramHoldsTheForeground) {
  // bash, where the foreground job is checked with IsBusy.
  std::string id = OpenShell("/bin/bash");
  m_.SignalReady(id);
  ASSERT_TRUE(m_.SendInput(id, "echo READY_$((4+4))\n"));
  ASSERT_TRUE(rec_.WaitText(id, "READY_8"));
  EXPECT_FALSE(m_.IsBusy(id)) << "the shell at its prompt";
  ASSERT_TRUE(m_.SendInput(id, "sleep 300\n"));
  bool busy = false;
  for (int i = 0; i < 500 && !(busy = m_.IsBusy(id)); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(busy) << "sleep 300 in the foreground";
  // A Ctrl+C that lands between the shell handing over the terminal and the child restoring
  // its signal handlers is ignored by the child: send it again until the prompt is back.
  for (int i = 0; i < 1500 && (busy = m_.IsBusy(id)); ++i) {
    if (i % 50 == 0) {
      ASSERT_TRUE(m_.SendInput(id, "\x03"));
    }
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_FALSE(busy) << "back at the prompt after Ctrl+C";
  // Unknown and disconnected ids are never busy.
  EXPECT_FALSE(m_.IsBusy("local-0"));
  ASSERT_TRUE(m_.Disconnect(id));
  EXPECT_FALSE(m_.IsBusy(id));
}

TEST_F(ManagerTest, WorkingDirectoryFollowsTheShellAndANewShellStartsThere) {
  char tmpl[] = "/tmp/velmora-cwd-XXXXXX";
  ASSERT_TRUE(mkdtemp(tmpl));
  const std::string root = tmpl;
  // A space in the path checks that the quoted cd and the working-directory lookup handle it.
  const std::string dir = root + "/with space";
  ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);

  std::string first = OpenShell();
  m_.SignalReady(first);
  ASSERT_TRUE(m_.SendInput(first, "echo UP_$((1+1))\n"));
  ASSERT_TRUE(rec_.WaitText(first, "UP_2"));
  const std::string home = m_.WorkingDirectory(first);
  EXPECT_FALSE(home.empty()) << "a new shell starts at home";
  ASSERT_TRUE(m_.SendInput(first, "cd '" + dir + "' && echo CD_$((2+1))\n"));
  ASSERT_TRUE(rec_.WaitText(first, "CD_3"));
  EXPECT_EQ(m_.WorkingDirectory(first), dir);

  struct Case {
    std::string workdir;
    std::string starts_in;
  };
  // Only an existing absolute path is used. Empty, relative, removed, NUL-containing (8 bytes:
  // "/tmp", NUL, "/x") and 5001-byte paths all start the shell at home.
  const Case cases[] = {
      {dir, dir},
      {"", home},
      {"relative/dir", home},
      {root + "/gone", home},
      {std::string("/tmp\0/x", 8), home},
      {"/" + std::string(5000, 'a'), home},
  };
  for (const auto& c : cases) {
    auto id = m_.ConnectLocalWithShell("/bin/sh", c.workdir);
    ASSERT_TRUE(id) << id.error().Message();
    m_.SignalReady(*id);
    ASSERT_TRUE(m_.SendInput(*id, "echo AT_$((3+4))\n"));
    ASSERT_TRUE(rec_.WaitText(*id, "AT_7"));
    EXPECT_EQ(m_.WorkingDirectory(*id), c.starts_in) << "asked for " << c.workdir.substr(0, 40);
    ASSERT_TRUE(m_.Disconnect(*id));
  }

  // A folder removed under the shell is no place to go back to; an ended shell and an unknown
  // id say nothing.
  ASSERT_TRUE(m_.SendInput(first, "rmdir '" + dir + "' && echo RM_$((4+5))\n"));
  ASSERT_TRUE(rec_.WaitText(first, "RM_9"));
  // Once its directory is removed, the shell reports "", as do unknown and closed sessions.
  EXPECT_EQ(m_.WorkingDirectory(first), "");
  EXPECT_EQ(m_.WorkingDirectory("local-0"), "");
  ASSERT_TRUE(m_.Disconnect(first));
  EXPECT_EQ(m_.WorkingDirectory(first), "");
  rmdir(root.c_str());
}

TEST(ManagerDebugLog, OutputRecordsOnlyWhenDebugIsOn) {
  FILE* f = tmpfile();
  ASSERT_TRUE(f);
  // A logger that writes to a temporary file, unlike the fixture's silent one.
  core::Logger debug(f, nullptr);
  bridge::Emitter em;
  Recorder rec(em);
  {
    // Scoped so the manager is destroyed, and its logging finished, before the file is read back.
    Manager m(&em, nullptr, nullptr, nullptr, &debug);
    auto id = m.ConnectLocalWithShell("/bin/sh");
    ASSERT_TRUE(id);
    m.SignalReady(*id);
    ASSERT_TRUE(m.SendInput(*id, "secret-typed-text; echo OK_$((1+1))\n"));
    ASSERT_TRUE(rec.WaitText(*id, "OK_2"));
  }
  fflush(f);
  rewind(f);
  std::string log;
  char buf[4096];
  for (size_t n; (n = fread(buf, 1, sizeof buf, f)) > 0;) log.append(buf, n);
  // Output and input are both logged with their length, but the typed text and the shell's printed
  // output never appear in the log.
  EXPECT_NE(log.find("\"msg\":\"terminal output\""), std::string::npos);
  EXPECT_NE(log.find("\"msg\":\"SendInput\""), std::string::npos);
  EXPECT_NE(log.find("\"len\":"), std::string::npos);
  // Neither what was typed nor what the shell printed (its echo, the command's output).
  EXPECT_EQ(log.find("secret-typed-text"), std::string::npos);
  EXPECT_EQ(log.find("OK_2"), std::string::npos);
}

}  // namespace
}  // namespace connection
