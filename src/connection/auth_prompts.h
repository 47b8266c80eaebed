#pragma once
// Login questions waiting for the user: each one is sent to the page as "ssh:auth-prompt"
// ({promptId, hostId, host, name, instruction, prompts: [{text, echo}], remember}: remember
// true when the answer may be kept, a key file's passphrase) and waits at most
// 120 s for Answer or Cancel; the login's context ending and Shutdown (the app quitting) end
// the wait too. An answer is taken once: a second one, or one after the wait ended, is an
// error. Answers are never logged and are wiped once sent.
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "bridge/emitter.h"
#include "core/context.h"
#include "core/error.h"
#include "core/secret.h"
#include "ssh/auth_prompt.h"

namespace connection {

class AuthPrompts {
 public:
  static constexpr std::chrono::seconds kWait{120};

  explicit AuthPrompts(bridge::Emitter* emitter, std::chrono::milliseconds wait = kWait)
      : emitter_(emitter), wait_(wait) {}
  ~AuthPrompts() { Shutdown(); }
  AuthPrompts(const AuthPrompts&) = delete;
  AuthPrompts& operator=(const AuthPrompts&) = delete;

  // The prompter of one login step of host_id at host ("address:port"), ended with ctx.
  ssh::AuthPrompter For(const core::Context& ctx, std::string host_id, std::string host);

  // "登录提示不存在或已结束" for an unknown or finished prompt; "回答数量与提示不符" (the
  // prompt keeps waiting); "回答过长". `remember` counts only where the prompt offered it.
  core::Status Answer(const std::string& prompt_id, std::vector<core::SecretString> answers,
                      bool remember = false);
  core::Status Cancel(const std::string& prompt_id);
  // Ends every wait ("应用正在退出") and refuses new ones.
  void Shutdown();

  // Prompts waiting now (tests).
  size_t Pending() const;

 private:
  struct Wait {
    std::mutex mu;  // guards the fields below
    std::condition_variable cv;
    size_t count = 0;
    bool can_remember = false;
    bool answered = false;
    bool remember = false;
    std::optional<core::Error> ended;
    std::vector<core::SecretString> answers;
  };
  core::Result<ssh::AuthReply> Ask(const core::Context& ctx, const std::string& host_id,
                                   const std::string& host, const ssh::AuthPrompt& prompt);
  void End(const std::shared_ptr<Wait>& w, core::Error why);

  bridge::Emitter* emitter_;
  const std::chrono::milliseconds wait_;
  mutable std::mutex mu_;  // guards waits_ and closed_
  std::map<std::string, std::shared_ptr<Wait>> waits_;
  bool closed_ = false;
};

}  // namespace connection
