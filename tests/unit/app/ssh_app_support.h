#pragma once
// Shared pieces of the saved-host SSH suites: the sshd guard, an event recorder standing in
// for the page, and the host form of a fixture server.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "bridge/emitter.h"
#include "fixtures/sshd/sshd_fixture.h"

namespace app_test {

using namespace std::chrono_literals;
using nlohmann::json;

// Skips when no sshd can run here, unless the run requires it (VELMORA_REQUIRE_SSHD=1, as the
// test script sets): then a fixture that cannot start fails the test.
#define REQUIRE_SSHD()                                                      \
  auto* sshd = testing_sshd::Sshd::Get();                                   \
  if (sshd == nullptr) {                                                    \
    if (testing_sshd::Sshd::Required())                                     \
      GTEST_FAIL() << "sshd unavailable: " << testing_sshd::Sshd::Reason(); \
    GTEST_SKIP() << "sshd unavailable: " << testing_sshd::Sshd::Reason();   \
  }

// Terminal output per session and every other event, as the page would see them.
class Events {
 public:
  explicit Events(bridge::Emitter& em) : em_(em) {
    id_ = em_.Listen([this](const std::string& name, const json& data) {
      std::lock_guard lk(mu_);
      if (name.rfind("terminal:output:", 0) == 0) {
        text_[name.substr(16)] += data.value("data", "");
      } else {
        names_.push_back(name);
      }
      cv_.notify_all();
    });
  }
  ~Events() { em_.Unlisten(id_); }
  bool WaitText(const std::string& sid, const std::string& needle) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, 20s, [&] { return text_[sid].find(needle) != std::string::npos; });
  }
  bool Saw(const std::string& name) {
    std::lock_guard lk(mu_);
    return std::find(names_.begin(), names_.end(), name) != names_.end();
  }

 private:
  bridge::Emitter& em_;
  uint64_t id_;
  std::mutex mu_;  // guards text_ and names_
  std::condition_variable cv_;
  std::map<std::string, std::string> text_;
  std::vector<std::string> names_;
};

inline json SshForm(const std::string& name, int port, const std::string& user, json extra) {
  json f = {{"name", name}, {"type", "ssh"},    {"address", "127.0.0.1"},
            {"port", port}, {"username", user}, {"authType", "password"}};
  f.update(extra);
  return f;
}

}  // namespace app_test
