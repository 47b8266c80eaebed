// LocalTerminal on real pseudo-terminals with real programs.
#include "terminal/local_terminal.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "terminal/local_shells.h"
#include "terminal/utf8.h"

namespace terminal {
namespace {

using namespace std::chrono_literals;

// Collects the stream of a terminal on a thread of its own.
class Collector {
 public:
  explicit Collector(Terminal& t) : t_(t), th_([this] { Run(); }) {}
  // Closing first: a test that stops early (a failed assertion) still ends its stream, so the
  // join never waits on a shell that is still running.
  ~Collector() {
    t_.Close();
    th_.join();
  }

  // Waits until the collected data contains needle (false after the limit).
  bool WaitFor(const std::string& needle, std::chrono::milliseconds limit = 10s) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, limit, [&] { return data_.find(needle) != std::string::npos; });
  }
  bool WaitEnd(std::chrono::milliseconds limit = 10s) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, limit, [&] { return ended_; });
  }
  std::vector<Output> Items() {
    std::lock_guard lk(mu_);
    return items_;
  }
  std::string Data() {
    std::lock_guard lk(mu_);
    return data_;
  }

 private:
  void Run() {
    while (auto o = t_.Read().Receive()) {
      std::lock_guard lk(mu_);
      if (o->type == kOutputData) data_ += o->data;
      items_.push_back(std::move(*o));
      cv_.notify_all();
    }
    std::lock_guard lk(mu_);
    ended_ = true;
    cv_.notify_all();
  }
  Terminal& t_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string data_;
  std::vector<Output> items_;
  bool ended_ = false;
  std::thread th_;
};

std::shared_ptr<LocalTerminal> Open(const std::string& shell) {
  auto t = NewLocalTerminalWithShell(120, 40, shell);
  EXPECT_TRUE(t.has_value()) << (t ? "" : t.error().Message());
  return t ? *t : nullptr;
}

TEST(LocalTerminal, OutputBeforeReadyArrivesFirstAndInOrder) {
  auto t = Open("/bin/sh");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->SessionInfo().host_id, "local");
  EXPECT_EQ(t->GetSessionID().rfind("local-", 0), 0u);
  EXPECT_GT(t->GetPID(), 0);
  ASSERT_TRUE(t->Write("echo EARLY_$((1+1))\n"));
  std::this_thread::sleep_for(300ms);  // let the shell answer while the gate is shut
  EXPECT_EQ(t->Read().Size(), 0u) << "output passed the ready gate";
  t->SignalReady();
  t->SignalReady();
  Collector c(*t);
  ASSERT_TRUE(c.WaitFor("EARLY_2"));
  ASSERT_TRUE(t->Write("echo LATE_$((2+2))\n"));
  ASSERT_TRUE(c.WaitFor("LATE_4"));
  std::string all = c.Data();
  EXPECT_LT(all.find("EARLY_2"), all.find("LATE_4"));
  t->Close();
  EXPECT_TRUE(c.WaitEnd());
}

TEST(LocalTerminal, ExitEndsStreamWithProcessExitedLast) {
  auto t = Open("/bin/sh");
  ASSERT_TRUE(t);
  t->SignalReady();
  Collector c(*t);
  ASSERT_TRUE(t->Write("echo BYE_$((3+4)); exit\n"));
  ASSERT_TRUE(c.WaitEnd());
  auto items = c.Items();
  ASSERT_FALSE(items.empty());
  EXPECT_EQ(items.back().type, kOutputEvent);
  EXPECT_EQ(items.back().data, kProcessExited);
  EXPECT_NE(c.Data().find("BYE_7"), std::string::npos) << "last output lost at exit";
  EXPECT_FALSE(t->IsAlive());
  auto w = t->Write("ls\n");
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().Message(), "本地终端已退出");
  EXPECT_TRUE(t->Close());
  EXPECT_TRUE(t->Close());
}

TEST(LocalTerminal, CloseTwiceEndsShellAndStream) {
  auto t = Open("/bin/sh");
  ASSERT_TRUE(t);
  Collector c(*t);
  int pid = t->GetPID();
  EXPECT_TRUE(t->Close());
  EXPECT_TRUE(t->Close());
  EXPECT_TRUE(c.WaitEnd());
  EXPECT_FALSE(t->IsAlive());
  EXPECT_NE(kill(pid, 0), 0) << "shell still exists (or is a zombie) after Close";
  ASSERT_FALSE(t->Write("x"));
}

TEST(LocalTerminal, CloseEndsAProgramThatIgnoresHangup) {
  auto t = Open("/bin/sh");
  ASSERT_TRUE(t);
  t->SignalReady();
  Collector c(*t);
  ASSERT_TRUE(t->Write("trap '' HUP; echo TRAPPED_$((5*5))\n"));
  ASSERT_TRUE(c.WaitFor("TRAPPED_25"));
  int pid = t->GetPID();
  t->Close();
  EXPECT_NE(kill(pid, 0), 0);
}

// A program that stops reading its terminal while 8 MiB are pasted: every write returns at
// once (queued, or refused once the queue is full), and Close still ends everything.
TEST(LocalTerminal, StalledPasteNeverBlocksTheWriter) {
  auto t = Open("/bin/sh");
  ASSERT_TRUE(t);
  t->SignalReady();
  Collector c(*t);
  ASSERT_TRUE(t->Write("stty raw -echo; echo STALLED_$((6*7)); sleep 300\n"));
  ASSERT_TRUE(c.WaitFor("STALLED_42"));
  const std::string chunk(64 * 1024, 'p');
  size_t queued = 0, refused = 0;
  for (int i = 0; i < 128; ++i) {
    auto st = t->Write(chunk);
    if (st) {
      ++queued;
    } else {
      ++refused;
      EXPECT_EQ(st.error().Code(), "input_queue_full") << st.error().Message();
    }
  }
  EXPECT_GT(queued, 0u);
  EXPECT_GT(refused, 0u);
  int pid = t->GetPID();
  EXPECT_TRUE(t->Close());
  EXPECT_TRUE(c.WaitEnd());
  EXPECT_NE(kill(pid, 0), 0);
}

// One task serves both ways: output held back by flow control (the view has not caught up)
// never holds back what the user types, and the held output flows once the view acknowledges.
TEST(LocalTerminal, InputStillFlowsWhileFlowControlHoldsOutput) {
  char dir_tmpl[] = "/tmp/velmora-flow-XXXXXX";
  ASSERT_NE(mkdtemp(dir_tmpl), nullptr);
  const std::string file = std::string(dir_tmpl) + "/typed";
  auto t = Open("/bin/sh");
  ASSERT_TRUE(t);
  t->EngageFlowControl();
  t->SignalReady();
  Collector c(*t);
  ASSERT_TRUE(t->Write("stty -echo; yes flood & read x; kill $!; echo \"$x\" > " + file + "\n"));
  auto until = std::chrono::steady_clock::now() + 10s;
  while (!t->ReadingPaused() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(t->ReadingPaused());
  ASSERT_TRUE(t->Write("typed while held\n"));
  std::string got;
  until = std::chrono::steady_clock::now() + 10s;
  while (got != "typed while held\n" && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(10ms);
    std::ifstream in(file);
    got.assign(std::istreambuf_iterator<char>(in), {});
  }
  EXPECT_EQ(got, "typed while held\n");
  t->ReleaseFlowControl();
  ASSERT_TRUE(t->Write("echo DONE_$((20+22))\n"));
  EXPECT_TRUE(c.WaitFor("DONE_42"));
  t->Close();
  std::remove(file.c_str());
  ::rmdir(dir_tmpl);
}

TEST(LocalTerminal, UnknownShellOpensDefaultShellAndEnvironmentIsSet) {
  auto t = Open("no-such-shell-xyz");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->ShellPath(), getDefaultShell());
  t->SignalReady();
  Collector c(*t);
  ASSERT_TRUE(t->Write("echo \"T=$TERM\" \"D=$(pwd)\" \"P=$$\"\n"));
  ASSERT_TRUE(c.WaitFor("P=" + std::to_string(t->GetPID())));
  std::string out = c.Data();
  EXPECT_NE(out.find("T=xterm-256color"), std::string::npos);
  const char* home = std::getenv("HOME");
  if (home) {
    EXPECT_NE(out.find(std::string("D=") + home), std::string::npos);
  }
  t->Close();
}

TEST(LocalTerminal, BadInputGivesClearErrors) {
  // A path that exists but cannot be run.
  auto bad = NewLocalTerminalWithShell(80, 24, "/");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message().rfind("启动本地终端失败: ", 0), 0u) << bad.error().Message();

  auto t = Open("/bin/sh");
  ASSERT_TRUE(t);
  struct Size {
    int cols, rows;
    bool ok;
  };
  for (Size s : {Size{0, 0, false}, Size{10000, 10000, false}, Size{-1, 5, false}, Size{1, 1, true},
                 Size{300, 100, true}}) {
    auto r = t->Resize(s.cols, s.rows);
    EXPECT_EQ(r.has_value(), s.ok) << s.cols << "x" << s.rows;
    if (!r) {
      EXPECT_NE(r.error().Message().find("终端尺寸无效"), std::string::npos);
    }
  }
  t->SignalReady();
  Collector c(*t);
  ASSERT_TRUE(t->Write("stty size\n"));
  ASSERT_TRUE(c.WaitFor("100 300"));
  t->Close();
}

TEST(LocalTerminal, BinaryGarbageAndSplitCharactersKeepChunksOnBoundaries) {
  auto t = Open("/bin/sh");
  ASSERT_TRUE(t);
  t->SignalReady();
  Collector c(*t);
  // "中" split across two writes of the program (so across two reads), then raw garbage.
  ASSERT_TRUE(
      t->Write("printf 'A\\344'; sleep 0.3; printf '\\270\\255Z\\n'; "
               "head -c 4096 /dev/urandom; echo; echo END_$((6*7))\n"));
  ASSERT_TRUE(c.WaitFor("END_42"));
  EXPECT_NE(c.Data().find("A\xe4\xb8\xadZ"), std::string::npos);
  // No chunk ends in the middle of a character that the next chunk completes. (A chunk may
  // end in a lead byte of the garbage when the byte after it is no continuation: that
  // character never completes, and holding it back would gain nothing.)
  std::vector<std::string> chunks;
  for (const auto& o : c.Items()) {
    if (o.type == kOutputData && !o.data.empty()) chunks.push_back(o.data);
  }
  for (size_t i = 0; i + 1 < chunks.size(); ++i) {
    const size_t held = Utf8IncompleteTail(chunks[i]);
    if (held == 0) continue;
    const auto lead = static_cast<unsigned char>(chunks[i][chunks[i].size() - held]);
    const size_t missing = (lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2) - held;
    const std::string& next = chunks[i + 1];
    bool completes = next.size() >= missing;
    for (size_t k = 0; completes && k < missing; ++k) {
      completes = (static_cast<unsigned char>(next[k]) & 0xC0) == 0x80;
    }
    EXPECT_FALSE(completes) << "a character split between chunks " << i << " and " << i + 1;
  }
  ASSERT_TRUE(t->Write("echo STILL_$((8*8))\n"));
  EXPECT_TRUE(c.WaitFor("STILL_64"));
  t->Close();
}

int CountFds() {
  int n = 0;
  DIR* d = opendir("/proc/self/fd");
  while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
  closedir(d);
  return n - 1;  // the directory stream itself
}

int CountChildren() {
  int n = 0;
  std::string me = std::to_string(getpid());
  DIR* d = opendir("/proc");
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    std::ifstream f(std::string("/proc/") + e->d_name + "/status");
    std::string line;
    while (std::getline(f, line)) {
      if (line.rfind("PPid:", 0) == 0) {
        std::istringstream ss(line.substr(5));
        std::string ppid;
        ss >> ppid;
        n += ppid == me;
        break;
      }
    }
  }
  closedir(d);
  return n;
}

TEST(LocalTerminal, NoLeakedDescriptorsOrZombiesAfterManyCycles) {
  int fds = CountFds();
  for (int i = 0; i < 200; ++i) {
    auto t = Open(i % 2 ? "/bin/sh" : "cat");
    ASSERT_TRUE(t);
    if (i % 3 == 0) {
      t->SignalReady();
      ASSERT_TRUE(t->Write("x\n"));
    }
    if (i % 5 == 0) {
      Collector c(*t);  // drains and joins after Close
      t->Close();
    } else {
      t->Close();
    }
  }
  EXPECT_EQ(CountFds(), fds);
  EXPECT_EQ(CountChildren(), 0);
}

TEST(LocalShells, LoginShellFirstNoDuplicates) {
  auto shells = listLocalShells();
  ASSERT_FALSE(shells.empty());
  const char* login = std::getenv("SHELL");
  if (login && *login) {
    EXPECT_EQ(shells[0].id, login);
    EXPECT_NE(shells[0].label.find("(登录 shell)"), std::string::npos);
  }
  std::set<std::string> ids, paths;
  for (const auto& s : shells) {
    EXPECT_TRUE(ids.insert(s.id).second) << s.id;
    EXPECT_EQ(s.available, !s.path.empty()) << s.id;
    if (s.available) {
      EXPECT_TRUE(paths.insert(s.path).second) << s.path;
    }
  }
  bool has_sh = false;
  for (const auto& s : shells)
    has_sh = has_sh || (s.available && s.path.find("sh") != std::string::npos);
  EXPECT_TRUE(has_sh);
}

}  // namespace
}  // namespace terminal
