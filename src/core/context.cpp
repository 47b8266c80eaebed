#include "core/context.h"

#include <map>
#include <thread>

namespace core {

struct Context::State {
  std::mutex mu;  // guards everything below
  std::condition_variable cv;
  bool done = false;
  std::string reason;
  std::optional<Clock::time_point> deadline;
  uint64_t next_id = 1;
  std::map<uint64_t, std::function<void()>> callbacks;
  std::vector<std::weak_ptr<State>> children;
  std::weak_ptr<State> parent;
  uint64_t parent_cb = 0;

  void Finish(const std::string& why) {
    std::map<uint64_t, std::function<void()>> cbs;
    std::vector<std::weak_ptr<State>> kids;
    {
      std::lock_guard lk(mu);
      if (done) return;
      done = true;
      reason = why;
      cbs.swap(callbacks);
      kids.swap(children);
    }
    cv.notify_all();
    for (auto& [id, fn] : cbs) fn();
    for (auto& w : kids) {
      if (auto k = w.lock()) k->Finish(why);
    }
  }
};

Context Context::Background() { return Context(std::make_shared<State>()); }

Context Context::WithCancel(const Context& parent) {
  auto s = std::make_shared<State>();
  {
    std::lock_guard lk(parent.s_->mu);
    s->deadline = parent.s_->deadline;
    if (!parent.s_->done) {
      auto& kids = parent.s_->children;
      std::erase_if(kids, [](const std::weak_ptr<State>& w) { return w.expired(); });
      kids.push_back(s);
      s->parent = parent.s_;
      return Context(s);
    }
  }
  s->Finish(parent.Reason());
  return Context(s);
}

Context Context::WithDeadline(const Context& parent, Clock::time_point deadline) {
  Context c = WithCancel(parent);
  {
    std::lock_guard lk(c.s_->mu);
    if (!c.s_->deadline || deadline < *c.s_->deadline) c.s_->deadline = deadline;
  }
  std::weak_ptr<State> weak = c.s_;
  std::thread([weak, deadline] {
    auto s = weak.lock();
    if (!s) return;
    std::unique_lock lk(s->mu);
    bool ended = s->cv.wait_until(lk, deadline, [&] { return s->done; });
    lk.unlock();
    if (!ended) s->Finish("context deadline exceeded");
  }).detach();
  return c;
}

Context Context::WithTimeout(const Context& parent, Clock::duration timeout) {
  return WithDeadline(parent, Clock::now() + timeout);
}

void Context::Cancel() const { s_->Finish("context canceled"); }

bool Context::Done() const {
  std::lock_guard lk(s_->mu);
  return s_->done;
}

std::string Context::Reason() const {
  std::lock_guard lk(s_->mu);
  return s_->reason;
}

Error Context::Err() const { return Error(Reason()); }

std::optional<Context::Clock::time_point> Context::Deadline() const {
  std::lock_guard lk(s_->mu);
  return s_->deadline;
}

bool Context::WaitFor(Clock::duration timeout) const {
  std::unique_lock lk(s_->mu);
  return s_->cv.wait_for(lk, timeout, [&] { return s_->done; });
}

void Context::Wait() const {
  std::unique_lock lk(s_->mu);
  s_->cv.wait(lk, [&] { return s_->done; });
}

uint64_t Context::OnDone(std::function<void()> fn) const {
  {
    std::lock_guard lk(s_->mu);
    if (!s_->done) {
      uint64_t id = s_->next_id++;
      s_->callbacks.emplace(id, std::move(fn));
      return id;
    }
  }
  fn();
  return 0;
}

void Context::RemoveCallback(uint64_t id) const {
  std::lock_guard lk(s_->mu);
  s_->callbacks.erase(id);
}

}  // namespace core
