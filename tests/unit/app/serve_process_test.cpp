// The program as shipped, started with --serve: the access token given in the environment
// reaches no shell, standard output carries only the start-up line, and the process may leave
// no core file.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/http_client.h"
#include "unit/store/store_fixture.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// velmora --serve --listen 127.0.0.1:0 in an environment of its own; standard output is read
// through a pipe.
class ServeProcess {
 public:
  ServeProcess(const std::string& home, const std::string& token) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return;
    std::vector<std::string> env = {
        "HOME=" + home,  "VELMORA_DATA_DIR=" + home + "/data", "VELMORA_SERVE_TOKEN=" + token,
        "SHELL=/bin/sh", "PATH=/usr/local/bin:/usr/bin:/bin",
    };
    std::string err_path = home + "/stderr";
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], 1);
      int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (err >= 0) ::dup2(err, 2);
      std::vector<char*> envp;
      for (auto& e : env) envp.push_back(e.data());
      envp.push_back(nullptr);
      char bin[] = VELMORA_BINARY;
      char a1[] = "--serve", a2[] = "--listen", a3[] = "127.0.0.1:0";
      char* argv[] = {bin, a1, a2, a3, nullptr};
      ::execve(bin, argv, envp.data());
      ::_exit(127);
    }
    ::close(out[1]);
    out_fd_ = out[0];
  }
  ~ServeProcess() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (out_fd_ >= 0) ::close(out_fd_);
  }

  pid_t pid() const { return pid_; }

  // Reads standard output until a whole line starting with prefix came (or the time is up).
  std::string WaitLine(const std::string& prefix, std::chrono::seconds limit) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      std::istringstream lines(out_);
      for (std::string line; std::getline(lines, line);) {
        if (line.rfind(prefix, 0) == 0 && out_.find(line + "\n") != std::string::npos) return line;
      }
      if (ReadSome(200) == Read::kEnded) break;
    }
    return "";
  }
  // Everything written to standard output until the process ended.
  std::string DrainOutput() {
    while (ReadSome(10000) == Read::kData) {
    }
    return out_;
  }
  // Waits for the process to end by itself; false when it did not within limit.
  bool WaitExit(std::chrono::seconds limit, int* status) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      pid_t r = ::waitpid(pid_, status, WNOHANG);
      if (r == pid_) {
        pid_ = -1;
        return true;
      }
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

 private:
  enum class Read { kData, kNothingYet, kEnded };
  Read ReadSome(int timeout_ms) {
    pollfd p{out_fd_, POLLIN, 0};
    if (::poll(&p, 1, timeout_ms) <= 0) return Read::kNothingYet;
    char buf[4096];
    ssize_t n = ::read(out_fd_, buf, sizeof buf);
    if (n <= 0) return Read::kEnded;
    out_.append(buf, static_cast<size_t>(n));
    return Read::kData;
  }

  pid_t pid_ = -1;
  int out_fd_ = -1;
  std::string out_;
};

TEST(ServeProcess, TokenStaysOutOfShellsAndLogsStayOffStandardOutput) {
  testutil::TempDir home;
  const std::string token = "tok-" + std::to_string(::getpid()) + "-a1b2c3d4e5f6";
  ServeProcess app(home.path(), token);
  ASSERT_GT(app.pid(), 0);
  std::string line = app.WaitLine("Velmora serving at ", 60s);
  ASSERT_FALSE(line.empty()) << "no start-up line; stderr: " << ReadFile(home.File("stderr"));
  auto colon = line.find("127.0.0.1:");
  ASSERT_NE(colon, std::string::npos) << line;
  uint16_t port = static_cast<uint16_t>(std::stoi(line.substr(colon + 10)));
  EXPECT_NE(line.find("#token=" + token), std::string::npos) << "the token given is the one used";

  // The process may leave no core file.
  std::string limits = ReadFile("/proc/" + std::to_string(app.pid()) + "/limits");
  auto core_line = limits.substr(limits.find("Max core file size"));
  core_line = core_line.substr(0, core_line.find('\n'));
  std::istringstream fields(core_line.substr(std::string("Max core file size").size()));
  std::string soft, hard;
  fields >> soft >> hard;
  EXPECT_EQ(soft, "0") << core_line;
  EXPECT_EQ(hard, "0") << core_line;

  // A local terminal runs env into a file.
  auto opened = testing_support::BridgeCall(port, token, "ConnectionBind.ConnectLocal");
  ASSERT_EQ(opened["ok"], true) << opened.dump();
  std::string sid = opened["result"];
  testing_support::BridgeCall(port, token, "ConnectionBind.SignalSessionReady", {sid});
  const std::string env_file = home.File("shell-env"), done_file = home.File("shell-done");
  auto sent = testing_support::BridgeCall(
      port, token, "TerminalBind.SendInput",
      {sid, "env > '" + env_file + "'; echo done > '" + done_file + "'\n"});
  ASSERT_EQ(sent["ok"], true) << sent.dump();
  for (int i = 0; i < 300 && !fs::exists(done_file); ++i) std::this_thread::sleep_for(100ms);
  ASSERT_TRUE(fs::exists(done_file)) << "the shell never ran the command";
  std::string env = ReadFile(env_file);
  EXPECT_NE(env.find("VELMORA_DATA_DIR="), std::string::npos)
      << env;  // the shell's own environment
  EXPECT_EQ(env.find("VELMORA_SERVE_TOKEN"), std::string::npos) << env;
  EXPECT_EQ(env.find(token), std::string::npos) << env;

  testing_support::BridgeCall(port, token, "ConnectionBind.Disconnect", {sid});
  testing_support::BridgeCall(port, token, "Runtime.Quit");
  int status = 0;
  EXPECT_TRUE(app.WaitExit(30s, &status)) << "the program did not quit";
  // Standard output holds the start-up lines only: no log record in either form.
  std::istringstream out(app.DrainOutput());
  for (std::string l; std::getline(out, l);) {
    EXPECT_TRUE(l.rfind("Velmora serving at ", 0) == 0 || l.rfind("[startup] ", 0) == 0)
        << "unexpected line on standard output: " << l;
  }
}

}  // namespace
