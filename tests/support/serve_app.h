#pragma once
// The shipped program started with --serve in a temporary home for tests and benchmarks
// that drive it over its bridge: bound calls, and every event of its event stream collected
// by a reader thread so that a test can wait for the one it needs.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "support/http_client.h"

namespace testing_support {

class ServeApp {
 public:
  using json = nlohmann::json;
  using Clock = std::chrono::steady_clock;

  // binary: the velmora executable; home: an empty directory of the test's own.
  ServeApp(const std::string& binary, const std::string& home,
           std::vector<std::string> extra_env = {})
      : home_(home), token_("tok-" + std::to_string(::getpid()) + "-5e2a9c0d71b3") {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return;
    std::vector<std::string> env = {
        "HOME=" + home,    "VELMORA_DATA_DIR=" + home + "/data", "VELMORA_SERVE_TOKEN=" + token_,
        "SHELL=/bin/bash", "PATH=/usr/local/bin:/usr/bin:/bin",  "TERM=xterm-256color"};
    for (auto& e : extra_env) env.push_back(e);
    std::string err_path = home + "/stderr";
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], 1);
      int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (err >= 0) ::dup2(err, 2);
      std::vector<char*> envp;
      for (auto& e : env) envp.push_back(e.data());
      envp.push_back(nullptr);
      std::string bin = binary;
      char a1[] = "--serve", a2[] = "--listen", a3[] = "127.0.0.1:0";
      char* argv[] = {bin.data(), a1, a2, a3, nullptr};
      ::execve(bin.c_str(), argv, envp.data());
      ::_exit(127);
    }
    ::close(out[1]);
    out_fd_ = out[0];
    std::string line = WaitLine("Velmora serving at ", std::chrono::seconds(60));
    auto at = line.find("127.0.0.1:");
    if (at == std::string::npos) return;
    port_ = static_cast<uint16_t>(std::stoi(line.substr(at + 10)));
    events_ = std::make_unique<EventStream>(port_, token_);
    reader_ = std::thread([this] { ReadEvents(); });
  }

  ~ServeApp() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (reader_.joinable()) reader_.join();
    if (out_fd_ >= 0) ::close(out_fd_);
  }
  ServeApp(const ServeApp&) = delete;
  ServeApp& operator=(const ServeApp&) = delete;

  bool ok() const { return port_ != 0; }
  uint16_t port() const { return port_; }
  const std::string& token() const { return token_; }
  const std::string& home() const { return home_; }

  // One bound call: {"ok":..., "result"|"error":...}.
  json Call(const std::string& name, const json& args = json::array()) const {
    return BridgeCall(port_, token_, name, args);
  }

  // The first event (from index from on) for which pred holds; null when none came in time.
  // Waiting is a guard against a hang, never a measure of speed.
  json WaitEvent(const std::function<bool(const json&)>& pred, size_t from = 0,
                 std::chrono::seconds limit = std::chrono::seconds(60)) {
    std::unique_lock lk(mu_);
    json found;
    cv_.wait_until(lk, Clock::now() + limit, [&] {
      for (size_t i = from; i < events_seen_.size(); ++i) {
        if (pred(events_seen_[i])) {
          found = events_seen_[i];
          return true;
        }
      }
      return ended_;
    });
    return found;
  }
  json WaitEventNamed(const std::string& name, size_t from = 0) {
    return WaitEvent([&](const json& e) { return e["name"] == name; }, from);
  }
  // Every event named name so far.
  std::vector<json> EventsNamed(const std::string& name) {
    std::lock_guard lk(mu_);
    std::vector<json> out;
    for (auto& e : events_seen_) {
      if (e["name"] == name) out.push_back(e);
    }
    return out;
  }
  size_t EventCount() {
    std::lock_guard lk(mu_);
    return events_seen_.size();
  }

  // Ends the program through its bridge and waits for it to exit.
  bool Quit(std::chrono::seconds limit = std::chrono::seconds(60)) {
    Call("Runtime.Quit");
    auto until = Clock::now() + limit;
    while (Clock::now() < until) {
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

  // Standard output so far (the start-up lines).
  std::string Output() {
    while (ReadSome(0)) {
    }
    return out_;
  }

 private:
  void ReadEvents() {
    for (;;) {
      auto batch = events_->NextBatch();
      std::lock_guard lk(mu_);
      if (!batch) {
        ended_ = true;
        cv_.notify_all();
        return;
      }
      for (auto& e : *batch) events_seen_.push_back(std::move(e));
      cv_.notify_all();
    }
  }

  bool ReadSome(int timeout_ms) {
    pollfd p{out_fd_, POLLIN, 0};
    if (::poll(&p, 1, timeout_ms) <= 0) return false;
    char buf[4096];
    ssize_t n = ::read(out_fd_, buf, sizeof buf);
    if (n <= 0) return false;
    out_.append(buf, static_cast<size_t>(n));
    return true;
  }

  std::string WaitLine(const std::string& prefix, std::chrono::seconds limit) {
    auto until = Clock::now() + limit;
    while (Clock::now() < until) {
      size_t at = out_.find(prefix);
      if (at != std::string::npos) {
        size_t nl = out_.find('\n', at);
        if (nl != std::string::npos) return out_.substr(at, nl - at);
      }
      ReadSome(200);
    }
    return "";
  }

  std::string home_;
  std::string token_;
  pid_t pid_ = -1;
  int out_fd_ = -1;
  std::string out_;
  uint16_t port_ = 0;
  std::unique_ptr<EventStream> events_;
  std::thread reader_;
  std::mutex mu_;  // guards events_seen_ and ended_
  std::condition_variable cv_;
  std::vector<json> events_seen_;
  bool ended_ = false;
};

}  // namespace testing_support
