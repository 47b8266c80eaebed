#pragma once
// Starts the scripted chat-completions service (tests/fixtures/chat_service) on a loopback
// port for one test suite and talks to its control paths. The process ends when this object
// is destroyed (its standard input closes; it is also killed).
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/http_client.h"

#ifndef VELMORA_CHAT_SERVICE_SCRIPT
#error "VELMORA_CHAT_SERVICE_SCRIPT must name tests/fixtures/chat_service/chat_service.mjs"
#endif

namespace testing_support {

class ChatService {
 public:
  ChatService() {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      char node[] = "node", script[] = VELMORA_CHAT_SERVICE_SCRIPT;
      char* argv[] = {node, script, nullptr};
      ::execvp("node", argv);
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    stdin_ = in[1];
    std::string line;
    char c;
    pollfd p{out[0], POLLIN, 0};
    while (::poll(&p, 1, 30000) > 0 && ::read(out[0], &c, 1) == 1 && c != '\n') line += c;
    ::close(out[0]);
    if (line.rfind("PORT ", 0) == 0) port_ = static_cast<uint16_t>(std::stoi(line.substr(5)));
  }
  ~ChatService() {
    if (stdin_ >= 0) ::close(stdin_);
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  ChatService(const ChatService&) = delete;
  ChatService& operator=(const ChatService&) = delete;

  uint16_t port() const { return port_; }
  bool ok() const { return port_ != 0; }
  // The base URL that selects one reply shape.
  std::string Base(const std::string& shape) const {
    return "http://127.0.0.1:" + std::to_string(port_) + "/s/" + shape;
  }
  // Every chat request received so far.
  nlohmann::json Requests() const {
    auto r = HttpRequest(port_, "GET", "/requests");
    return r.status == 200 ? nlohmann::json::parse(r.body) : nlohmann::json::array();
  }
  void ClearRequests() const { HttpRequest(port_, "POST", "/requests/clear"); }
  // Queues replies for the shape "script-<name>".
  void Script(const std::string& name, const std::vector<std::string>& replies) const {
    HttpRequest(port_, "POST", "/script/" + name, nlohmann::json(replies).dump());
  }
  // Chat responses still being written.
  int Open() const {
    auto r = HttpRequest(port_, "GET", "/open");
    return r.status == 200 ? std::stoi(r.body) : -1;
  }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  uint16_t port_ = 0;
};

}  // namespace testing_support
