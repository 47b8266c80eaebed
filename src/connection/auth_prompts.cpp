/*
 * Turns each SSH login question into a pending Wait under a fresh id, announces it to the page
 * through the emitter, and blocks the login thread until Answer, Cancel, the login context's end,
 * Shutdown or the time limit settles it. mu_ guards the id map and each Wait has its own mutex.
 * End and Answer both check answered and ended first, so the first outcome wins. Ask removes its
 * context callback and its map entry before returning, so Pending counts only waits still open.
 */
#include "connection/auth_prompts.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "bridge/events.h"
#include "core/logger.h"
#include "core/uuid.h"

namespace connection {

ssh::AuthPrompter AuthPrompts::For(const core::Context& ctx, std::string host_id,
                                   std::string host) {
  // The closure captures this, so the AuthPrompts must outlive every prompter it hands out;
  // host_id and host are moved in once and passed to every Ask.
  return [this, ctx, host_id = std::move(host_id),
          host = std::move(host)](const ssh::AuthPrompt& p) { return Ask(ctx, host_id, host, p); };
}

void AuthPrompts::End(const std::shared_ptr<Wait>& w, core::Error why) {
  {
    std::lock_guard lk(w->mu);
    // A later cancel, context end or shutdown changes nothing once an answer was taken, so an
    // accepted answer is never overwritten.
    if (w->answered || w->ended) return;
    w->ended = std::move(why);
  }
  w->cv.notify_all();
}

core::Result<ssh::AuthReply> AuthPrompts::Ask(const core::Context& ctx, const std::string& host_id,
                                              const std::string& host,
                                              const ssh::AuthPrompt& prompt) {
  auto w = std::make_shared<Wait>();
  w->count = prompt.prompts.size();
  w->can_remember = prompt.can_remember;
  const std::string id = core::NewUuid();
  {
    std::lock_guard lk(mu_);
    // Checking closed_ and inserting under the same lock means Shutdown either finds this wait in
    // waits_ or Ask refuses here, so no wait starts after Shutdown's sweep.
    if (closed_) return core::Fail("应用正在退出");
    waits_[id] = w;
  }
  // The login's context ending ends the wait (a cancelled connect, a closed session).
  const uint64_t cb =
      ctx.OnDone([this, w, ctx] { End(w, core::Error("登录已中止: " + ctx.Reason())); });

  nlohmann::json prompts = nlohmann::json::array();
  for (const auto& item : prompt.prompts) {
    prompts.push_back({{"text", item.text}, {"echo", item.echo}});
  }
  core::NewLogger().Info(
      "ssh auth prompt",
      {{"promptId", id}, {"hostId", host_id}, {"prompts", std::to_string(w->count)}});
  if (emitter_) {
    emitter_->Emit(bridge::events::kSshAuthPrompt, {{"promptId", id},
                                                    {"hostId", host_id},
                                                    {"host", host},
                                                    {"name", prompt.name},
                                                    {"instruction", prompt.instruction},
                                                    {"prompts", prompts},
                                                    {"remember", prompt.can_remember}});
  }

  core::Result<ssh::AuthReply> out = core::Fail("登录提示已结束");
  {
    std::unique_lock lk(w->mu);
    // The predicate covers spurious wakeups and an outcome set before the wait began; false means
    // wait_ ran out with neither flag set, e.g. the default 120000 ms is printed as 120 seconds.
    const bool done = w->cv.wait_for(lk, wait_, [&] { return w->answered || w->ended; });
    if (!done) w->ended = core::Error(fmt::format("等待输入超时（{} 秒）", wait_.count() / 1000));
    if (w->answered) {
      out = ssh::AuthReply{std::move(w->answers), w->remember};
    } else {
      out = core::Fail(*w->ended);
    }
  }
  // The callback holds its own copy of w, so a context end that races with this return still
  // touches a live Wait, whose End then does nothing.
  ctx.RemoveCallback(cb);
  {
    std::lock_guard lk(mu_);
    waits_.erase(id);
  }
  return out;
}

core::Status AuthPrompts::Answer(const std::string& prompt_id,
                                 std::vector<core::SecretString> answers, bool remember) {
  std::shared_ptr<Wait> w;
  {
    std::lock_guard lk(mu_);
    auto it = waits_.find(prompt_id);
    if (it != waits_.end()) w = it->second;
  }
  if (!w) return core::Fail("登录提示不存在或已结束");
  for (const auto& a : answers) {
    // The length check runs before w->mu is taken, and a refusal here leaves the prompt waiting
    // for another reply.
    if (a.size() > ssh::kMaxAuthAnswerBytes) return core::Fail("回答过长");
  }
  {
    std::lock_guard lk(w->mu);
    if (w->answered || w->ended) return core::Fail("登录提示不存在或已结束");
    if (answers.size() != w->count) return core::Fail("回答数量与提示不符");
    w->answers = std::move(answers);
    w->remember = remember && w->can_remember;
    w->answered = true;
  }
  w->cv.notify_all();
  return core::Ok();
}

core::Status AuthPrompts::Cancel(const std::string& prompt_id) {
  std::shared_ptr<Wait> w;
  {
    std::lock_guard lk(mu_);
    auto it = waits_.find(prompt_id);
    if (it != waits_.end()) w = it->second;
  }
  if (!w) return core::Fail("登录提示不存在或已结束");
  End(w, core::Error("用户取消了登录"));
  return core::Ok();
}

void AuthPrompts::Shutdown() {
  std::vector<std::shared_ptr<Wait>> all;
  {
    std::lock_guard lk(mu_);
    closed_ = true;
    // Waits are collected under mu_ and ended after it is released, so no Wait's mutex is taken
    // while mu_ is held.
    for (auto& [id, w] : waits_) all.push_back(w);
  }
  for (auto& w : all) End(w, core::Error("应用正在退出"));
}

size_t AuthPrompts::Pending() const {
  std::lock_guard lk(mu_);
  return waits_.size();
}

}  // namespace connection
