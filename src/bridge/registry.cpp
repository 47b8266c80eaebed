/*
 * Maps each registered name to a handler in a std::map guarded by a shared mutex, so lookups share
 * the lock and only AddRaw takes it exclusively. Call copies the handler under the shared lock,
 * then runs it unlocked, with the caller's context installed for this thread by CallScope so that
 * CurrentCallContext can find it.
 */
#include "bridge/registry.h"

#include "core/error_codes.h"
#include "core/logger.h"

namespace bridge {

namespace {
// Null outside a bound call. It is thread_local, so calls running on different threads each see
// only their own context.
thread_local const core::Context* t_call_ctx = nullptr;

// Sets the thread's call context for the duration of one call.
class CallScope {
 public:
  // Keeps the previous value so that a nested Call restores the outer call's context on exit, not
  // null.
  explicit CallScope(const core::Context* ctx) : prev_(t_call_ctx) { t_call_ctx = ctx; }
  ~CallScope() { t_call_ctx = prev_; }
  CallScope(const CallScope&) = delete;
  CallScope& operator=(const CallScope&) = delete;

 private:
  const core::Context* prev_;
};
}  // namespace

const core::Context& CurrentCallContext() {
  // Built once on first use and returned whenever no call context is set, including when Call got
  // a null ctx.
  static const core::Context background = core::Context::Background();
  return t_call_ctx ? *t_call_ctx : background;
}

bool Registry::AddRaw(const std::string& name, Handler h) {
  std::unique_lock lk(mu_);
  if (!handlers_.emplace(name, std::move(h)).second) {
    // Released before logging, so the logger never runs under the registry's exclusive lock.
    lk.unlock();
    core::NewLogger().Error("bound method registered twice", {{"name", name}});
    return false;
  }
  return true;
}

core::Result<json> Registry::Call(const std::string& name, const json& args,
                                  const core::Context* ctx) const {
  Handler h;
  {
    std::shared_lock lk(mu_);
    auto it = handlers_.find(name);
    if (it == handlers_.end()) {
      return core::Fail(core::Error(fmt::format("未知的调用: {}", name))
                            .WithCode(core::error_codes::kUnknownMethod));
    }
    // The handler is copied so the lock is dropped before it runs; a handler that calls Add would
    // otherwise wait on this shared lock forever.
    h = it->second;
  }
  CallScope scope(ctx);
  try {
    return h(args);
  } catch (const std::exception& e) {
    // Library exceptions are turned into errors at their call sites; this is the last guard.
    return core::Fail(fmt::format("调用失败: {}", e.what()));
  }
}

bool Registry::Has(const std::string& name) const {
  std::shared_lock lk(mu_);
  return handlers_.count(name) > 0;
}

std::vector<std::string> Registry::Names() const {
  std::shared_lock lk(mu_);
  std::vector<std::string> out;
  // std::map iterates in key order, so names come out sorted.
  for (const auto& [k, v] : handlers_) out.push_back(k);
  return out;
}

}  // namespace bridge
