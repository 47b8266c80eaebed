// Running commands in sessions against real local shells: /bin/sh -c in the background and
// commands typed into a pseudo-terminal session.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include "connection/session_manager.h"

namespace connection {
namespace {

using namespace std::chrono_literals;

// Gives an empty string when the result has no error, so the tables below can use "" to mean the
// run succeeded.
std::string ErrorText(const ExecResult& r) { return r.error ? r.error->Message() : ""; }

// Each row holds a command, the exact combined output and the exact error text. The rows show that
// stderr is merged into the output in the order it was written, that partial output survives a
// non-zero exit, and that refused commands (blank, NUL byte, too long) produce no output. Worked
// length for the long row: "echo " is 5 bytes plus 1<<20 = 1048576 x's, giving 1048581, well over
// the 65536 cap.
TEST(RunLocalCommand, OutcomesTable) {
  struct Case {
    std::string command;
    std::string output;
    std::string error;
  } cases[] = {
      {"echo hi", "hi\n", ""},
      {"echo out; echo err >&2; echo out2", "out\nerr\nout2\n", ""},
      {"echo partial; exit 3", "partial\n", "本地命令执行失败: exit status 3"},
      {"kill -KILL $$", "", "本地命令执行失败: signal: Killed"},
      {"cat", "", ""},                                       // standard input is empty
      {"sleep 1000 & echo background", "background\n", ""},  // not waited for
      {"  ", "", "本地命令执行失败: 命令为空"},
      {std::string("echo a\0b", 8), "", "本地命令执行失败: 命令包含 NUL 字节，已拒绝"},
      {"echo " + std::string(1 << 20, 'x'), "",
       "本地命令执行失败: 命令过长: 1048581 字节，上限 65536 字节"},
      {"/nonexistent/program", "", "本地命令执行失败: exit status 127"},
  };
  for (const auto& c : cases) {
    // Only the first 40 characters are traced, so the megabyte-long row does not flood the failure
    // message.
    SCOPED_TRACE(c.command.substr(0, 40));
    auto r = Manager::RunLocalCommand(core::Context::Background(), c.command);
    // The shell words its missing-program message itself, so this row checks only for "not found"
    // in the output and leaves the exact text to the error field.
    if (c.command.starts_with("/nonexistent")) {
      EXPECT_NE(r.output.find("not found"), std::string::npos) << r.output;
    } else {
      EXPECT_EQ(r.output, c.output);
    }
    EXPECT_EQ(ErrorText(r), c.error);
  }
}

// Each "界" is 3 UTF-8 bytes, so a line is 3+3+1 = 7 bytes. 4194304 = 7·599186 + 2, so the cut
// lands 2 bytes into the first character of a line. Dropping those 2 bytes leaves 4194302 bytes,
// which ends exactly on a newline.
TEST(RunLocalCommand, EndlessOutputStopsAtTheLimitOnACharacterBoundary) {
  // Lines of seven bytes ("界界\n"): the limit falls two bytes into a line, inside a character.
  auto r = Manager::RunLocalCommand(core::Context::Background(), "yes 界界");
  EXPECT_EQ(ErrorText(r), "本地命令执行失败: 输出超过 4194304 字节，已停止读取，命令已终止");
  EXPECT_EQ(r.output.size(), kMaxExecOutput - 2);
  EXPECT_TRUE(r.output.ends_with("\n"));
}

TEST(RunLocalCommand, ContextEndsTheRun) {
  // The command says through a FIFO that it has printed; only then is the run cancelled.
  char tmpl[] = "/tmp/velmora-exec-XXXXXX";
  // The FIFO lives in a fresh private directory, so the path cannot collide with another run; the
  // directory is removed after the first half of the test.
  const std::string dir = mkdtemp(tmpl);
  const std::string fifo = dir + "/ready";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  auto ctx = core::Context::WithCancel(core::Context::Background());
  std::thread canceller([&] {
    // Opening a FIFO for reading blocks until a writer opens it, and getline waits for the "x"
    // line. Cancel therefore comes only after "started" has been printed.
    std::ifstream ready(fifo);  // opens once the command opens the FIFO for writing
    std::string line;
    std::getline(ready, line);
    ctx.Cancel();
  });
  // "sleep 1000" never finishes on its own, so only the cancellation can end this run. The output
  // printed before that point must be kept in the result.
  auto r = Manager::RunLocalCommand(ctx, "echo started; echo x > " + fifo + "; sleep 1000");
  // The join comes after the run returns; by then the canceller has already fired, so it cannot
  // block.
  canceller.join();
  EXPECT_EQ(ErrorText(r), "本地命令执行失败: context canceled");
  EXPECT_EQ(r.output, "started\n");
  std::filesystem::remove_all(dir);

  // A context cancelled before the call must end the run with the same error, rather than waiting
  // out "sleep 1000".
  auto gone = core::Context::WithCancel(core::Context::Background());
  gone.Cancel();
  auto r2 = Manager::RunLocalCommand(gone, "sleep 1000");
  EXPECT_EQ(ErrorText(r2), "本地命令执行失败: context canceled");
}

TEST(LooksLikePrompt, Table) {
  // The cases pin the matching rules. A password or passphrase phrase must end in a colon followed
  // by nothing but whitespace. Matching ignores case and still fires when other lines follow the
  // prompt. A path ending in a dot before the colon does not count. Yes/no questions in brackets
  // or parentheses count with or without a trailing question mark. Empty text never matches.
  const std::pair<const char*, bool> cases[] = {
      {"[sudo] password for alice: ", true},
      {"Password:", true},
      {"x\r\nPASSWORD for bob:  \r\n$ ", true},
      {"Enter passphrase for key 'id': ", true},
      {"Enter passphrase for /home/u/.ssh/id_rsa: ", false},  // a dot before the colon
      {"password: then more on the line", false},
      {"Do you want to continue? [Y/n] ", true},
      {"Proceed (y/n)?", true},
      {"Are you sure (yes/no)?", true},
      {"Overwrite [y/N]", true},
      {"no password here", false},
      {"", false},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(LooksLikePrompt(text), want) << text;
}

TEST(DurationText, Forms) {
  // Whole seconds print as "Ns" even when large (300s is not turned into minutes). Fractions of a
  // second keep one decimal, and anything under a second prints in milliseconds.
  EXPECT_EQ(DurationText(30s), "30s");
  EXPECT_EQ(DurationText(1500ms), "1.5s");
  EXPECT_EQ(DurationText(800ms), "800ms");
  EXPECT_EQ(DurationText(300s), "300s");
}

// Output of one session, as the page would receive it.
class Watcher {
 public:
  // Collects the "data" field of every event whose name starts with "terminal:output:"; rfind at
  // position 0 is a prefix test. The text is kept under mu_, and cv_ wakes WaitText after each
  // append.
  explicit Watcher(bridge::Emitter& em) : em_(em) {
    id_ = em_.Listen([this](const std::string& name, const nlohmann::json& data) {
      if (name.rfind("terminal:output:", 0) != 0) return;
      std::lock_guard lk(mu_);
      text_ += data.value("data", "");
      // Past 64 KiB the text is cut back to its newest 32 KiB. This keeps memory bounded during
      // the 5 MB flood while the needles, which are printed last, stay in range.
      if (text_.size() > (1 << 16)) text_.erase(0, text_.size() - (1 << 15));
      cv_.notify_all();
    });
  }
  // The listener captures this, so it must be removed before the object goes away.
  ~Watcher() { em_.Unlisten(id_); }
  bool WaitText(const std::string& needle) {
    std::unique_lock lk(mu_);
    // Returns false if the needle has not appeared within 20 s, so a stuck shell fails the test
    // instead of hanging it.
    return cv_.wait_for(lk, 20s, [&] { return text_.find(needle) != std::string::npos; });
  }

 private:
  bridge::Emitter& em_;
  uint64_t id_;
  std::mutex mu_;  // guards text_
  std::condition_variable cv_;
  std::string text_;
};

class PtyExec : public ::testing::Test {
 protected:
  // The timings are shortened so the tests run fast. A 1 s quiet period ends ordinary runs, a
  // longer 2 s one applies once a prompt is seen, and the 3 s limit caps a run that keeps
  // printing; that limit appears in the timeout message checked below.
  void SetUp() override {
    PtyExecTiming t;
    t.poll = 20ms;
    t.quiet = 1s;
    t.prompt_quiet = 2s;
    t.limit = 3s;
    t.prompt_limit = 8s;
    m_.SetPtyExecTiming(t);
    auto id = m_.ConnectLocalWithShell("/bin/sh");
    ASSERT_TRUE(id) << id.error().Message();
    id_ = *id;
    // Every test here calls SignalReady on a session before sending it input.
    m_.SignalReady(id_);
    // The shell's first prompt has been shown once this quiet run returns.
    auto first = m_.ExecuteCommandInPTY(core::Context::Background(), "local", id_, "true",
                                        connection::InputSource::kAgent);
    // The warm-up run absorbs the shell's startup output and first prompt, so each test's own run
    // begins at a prompt.
    ASSERT_FALSE(first.error) << first.error->Message();
  }
  ExecResult Run(const std::string& cmd, const core::Context& ctx = core::Context::Background()) {
    return m_.ExecuteCommandInPTY(ctx, "local", id_, cmd, connection::InputSource::kAgent);
  }

  // Built without an output file, unlike the debug-log test, which hands the logger a temporary
  // file.
  core::Logger quiet_{nullptr, nullptr};
  bridge::Emitter em_;
  Watcher watch_{em_};
  // Declared after em_, since both watch_ and m_ hold a pointer or reference to it. Members are
  // destroyed in reverse order, so m_ and watch_ go before em_.
  Manager m_{&em_, nullptr, nullptr, nullptr, &quiet_};
  std::string id_;
};

TEST_F(PtyExec, QuickCommandReturnsItsEchoAndOutput) {
  auto r = Run("echo R_$((6*7))");
  ASSERT_FALSE(r.error) << r.error->Message();
  EXPECT_FALSE(r.prompt_detected);
  // The output starts with the terminal's echo of the command line. 42 is computed by the shell,
  // so "R_42" can only come from the command's output; the "\r\n" is the terminal's line ending.
  EXPECT_EQ(r.output.rfind("echo R_$((6*7))", 0), 0u) << r.output;
  EXPECT_NE(r.output.find("R_42\r\n"), std::string::npos) << r.output;
}

TEST_F(PtyExec, PasswordPromptWaitsForTheUser) {
  // Run blocks until the prompt is answered or times out, so it runs on another thread while this
  // one answers the prompt.
  auto pending = std::async(std::launch::async, [&] {
    // Like sudo: the answer is not echoed and a line break follows it. The quotes keep the
    // echoed command line from reading like the prompt itself.
    return Run(
        "stty -echo; printf '[sudo] pass''word for tester: '; read -r pw; stty echo; echo; "
        "echo got-$pw");
  });
  // The answer is sent only once the prompt is visible; "\r" acts as Enter.
  ASSERT_TRUE(watch_.WaitText("password for tester: "));
  ASSERT_TRUE(m_.SendInput(id_, "s3cret\r"));
  auto r = pending.get();
  ASSERT_FALSE(r.error) << r.error->Message();
  EXPECT_TRUE(r.prompt_detected) << r.output;
  EXPECT_NE(r.output.find("got-s3cret"), std::string::npos) << r.output;

  // Nobody answers: the run ends after the longer quiet period, still with the flag and no error.
  auto unanswered = Run("printf 'Password: '; read -r pw");
  ASSERT_FALSE(unanswered.error) << unanswered.error->Message();
  EXPECT_TRUE(unanswered.prompt_detected) << unanswered.output;
  // Answers the read that is still pending, so the shell is back at its prompt when the fixture is
  // torn down.
  ASSERT_TRUE(m_.SendInput(id_, "\r"));
}

TEST_F(PtyExec, EndlessOutputTimesOutAndCancellationEndsTheWait) {
  // A tick every 50 ms means the 1 s quiet period never elapses, so only the 3 s limit ends the
  // run.
  auto r = Run("while :; do echo tick; sleep 0.05; done");
  EXPECT_EQ(ErrorText(r), "PTY 等待输出超时（3s）——可能命令持续输出（top/tail -f）");
  EXPECT_NE(r.output.find("tick"), std::string::npos);
  EXPECT_FALSE(r.prompt_detected);

  // The loop from the previous run is still printing, so this run never goes quiet; the 300 ms
  // deadline ends it first.
  auto ctx = core::Context::WithTimeout(core::Context::Background(), 300ms);
  auto c = m_.ExecuteCommandInPTY(ctx, "local", id_, "echo still-running",
                                  connection::InputSource::kAgent);
  EXPECT_EQ(ErrorText(c), "context deadline exceeded");
  // Ctrl-C stops the still-running loop before teardown.
  ASSERT_TRUE(m_.SendInput(id_, "\x03"));
}

// The mark counts bytes ever appended: a full buffer that drops its oldest bytes on every
// append must not shift what the run sees.
TEST_F(PtyExec, FullBufferKeepsTheMarkRight) {
  // Typed directly rather than through Run, so the 5,000,000-byte flood fills the buffer without a
  // run watching it.
  ASSERT_TRUE(
      m_.SendInput(id_, "head -c 5000000 /dev/zero | tr '\\0' a; echo; echo FLOOD_$((1+1))\n"));
  ASSERT_TRUE(watch_.WaitText("FLOOD_2"));
  // Confirms the buffer has really trimmed, which is the situation this test exists to cover.
  ASSERT_GT(m_.OutputTotal(id_).value(), OutputBuffer::kCapacity);
  auto r = Run("echo AFTER_$((5*5))");
  ASSERT_FALSE(r.error) << r.error->Message();
  EXPECT_EQ(r.output.rfind("echo AFTER_$((5*5))", 0), 0u) << r.output.substr(0, 200);
  EXPECT_NE(r.output.find("AFTER_25"), std::string::npos);
  // No run of a's in the output shows that the run started from the byte total, not from a
  // position in the trimmed buffer.
  EXPECT_EQ(r.output.find("aaaa"), std::string::npos);
}

TEST_F(PtyExec, RefusalsTable) {
  struct Case {
    std::string session;
    std::string command;
    std::string error;
  } cases[] = {
      {"", "ls", "PTY 模式必须有打开的终端会话"},
      {"local-0", "ls", "会话不存在或已断开"},
      {"SELF", std::string("ls\0rm", 5), "命令包含 NUL 字节，已拒绝"},
      {"SELF", std::string(kMaxCommandBytes + 1, 'x'), "命令过长: 65537 字节，上限 65536 字节"},
  };
  // "SELF" stands for the fixture's live session, so the NUL and length rows reach the command
  // checks rather than the session lookup. Every refusal must leave the output empty.
  for (const auto& c : cases) {
    auto r = m_.ExecuteCommandInPTY(core::Context::Background(), "local",
                                    c.session == "SELF" ? id_ : c.session, c.command,
                                    connection::InputSource::kAgent);
    EXPECT_EQ(ErrorText(r), c.error);
    EXPECT_TRUE(r.output.empty());
  }
  // Without a session, an unknown host has no connection to run on. Host "local" runs the command
  // in the background, so the output is the plain "hi\n" with no echo and no "\r".
  auto none = m_.ExecuteCommand(core::Context::Background(), "h-unknown", "", "true");
  EXPECT_EQ(ErrorText(none), "主机没有活跃的 SSH 连接，请先在终端中建立连接");
  auto local = m_.ExecuteCommand(core::Context::Background(), "local", id_, "echo hi");
  EXPECT_EQ(local.output, "hi\n");
  EXPECT_FALSE(local.error);
}

}  // namespace
}  // namespace connection
