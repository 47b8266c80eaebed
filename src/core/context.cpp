#include "core/context.h"

#include <algorithm>
#include <map>
#include <vector>
#include <thread>

#include "core/context_errors.h"

namespace core {

struct Context::State {
  std::mutex mu;  // guards everything below
  std::condition_variable cv;
  bool done = false;
  std::string reason;
  std::optional<Clock::time_point> deadline;
  uint64_t next_id = 1;
  std::map<uint64_t, std::function<void()>> callbacks;  // not yet run
  uint64_t running = 0;            // the callback being run by the ending thread, or 0
  std::thread::id ending_thread;   // the thread running the callbacks
  std::condition_variable ran;     // a callback finished running
  std::vector<std::weak_ptr<State>> children;
  std::weak_ptr<State> parent;
  uint64_t parent_cb = 0;

  void Finish(const std::string& why) {
    std::vector<std::weak_ptr<State>> kids;
    {
      std::lock_guard lk(mu);
      if (done) return;
      done = true;
      reason = why;
      ending_thread = std::this_thread::get_id();
      kids.swap(children);
    }
    cv.notify_all();
    // One at a time, each taken out under the lock: a callback removed before its turn never
    // runs, and RemoveCallback of the one running waits for it (see there).
    for (;;) {
      std::function<void()> fn;
      {
        std::lock_guard lk(mu);
        if (callbacks.empty()) break;
        auto it = callbacks.begin();
        running = it->first;
        fn = std::move(it->second);
        callbacks.erase(it);
      }
      fn();
      {
        std::lock_guard lk(mu);
        running = 0;
      }
      ran.notify_all();
    }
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

namespace {

// One thread ends every context whose deadline has passed: a deadline costs an entry in a
// queue, not a thread of its own, and a context that ended earlier (or was let go) is
// dropped from the queue without keeping its state alive.
class DeadlineTimer {
 public:
  using Clock = Context::Clock;

  static DeadlineTimer& Get() {
    static DeadlineTimer timer;
    return timer;
  }

  void Add(Clock::time_point when, std::weak_ptr<void> owner, std::function<void()> expire) {
    bool first;
    {
      std::lock_guard lk(mu_);
      if (!thread_.joinable()) thread_ = std::thread([this] { Run(); });
      if (++adds_ % 1024 == 0) Prune();
      auto it = queue_.emplace(when, Entry{std::move(owner), std::move(expire)});
      first = it == queue_.begin();
    }
    if (first) cv_.notify_one();
  }

  ~DeadlineTimer() {
    {
      std::lock_guard lk(mu_);
      stop_ = true;
    }
    cv_.notify_one();
    if (thread_.joinable()) thread_.join();
  }

 private:
  struct Entry {
    std::weak_ptr<void> owner;
    std::function<void()> expire;
  };

  // With mu_ held: entries whose context is gone.
  void Prune() {
    std::erase_if(queue_, [](const auto& kv) { return kv.second.owner.expired(); });
  }

  void Run() {
    std::unique_lock lk(mu_);
    while (!stop_) {
      if (queue_.empty()) {
        cv_.wait(lk);
        continue;
      }
      auto next = queue_.begin()->first;
      if (Clock::now() < next) {
        cv_.wait_until(lk, next);
        continue;
      }
      std::vector<std::function<void()>> due;
      while (!queue_.empty() && queue_.begin()->first <= Clock::now()) {
        if (!queue_.begin()->second.owner.expired()) {
          due.push_back(std::move(queue_.begin()->second.expire));
        }
        queue_.erase(queue_.begin());
      }
      lk.unlock();
      for (auto& fn : due) fn();  // never under mu_: ending a context runs its callbacks
      lk.lock();
    }
  }

  std::mutex mu_;  // guards queue_, adds_, stop_, thread_
  std::condition_variable cv_;
  std::multimap<Clock::time_point, Entry> queue_;
  uint64_t adds_ = 0;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace

Context Context::WithDeadline(const Context& parent, Clock::time_point deadline) {
  Context c = WithCancel(parent);
  c.EndAt(deadline);
  return c;
}

void Context::EndAt(Clock::time_point when) const {
  {
    std::lock_guard lk(s_->mu);
    if (s_->done) return;
    if (!s_->deadline || when < *s_->deadline) s_->deadline = when;
  }
  std::weak_ptr<State> weak = s_;
  DeadlineTimer::Get().Add(when, weak, [weak] {
    if (auto s = weak.lock()) s->Finish("context deadline exceeded");
  });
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

const Error& ErrCanceled() {
  static const Error kErr = Error::Sentinel("context canceled");
  return kErr;
}

const Error& ErrDeadlineExceeded() {
  static const Error kErr = Error::Sentinel("context deadline exceeded");
  return kErr;
}

Error Context::Err() const {
  std::string why = Reason();
  if (why == ErrCanceled().Message()) return ErrCanceled();
  if (why == ErrDeadlineExceeded().Message()) return ErrDeadlineExceeded();
  return Error(std::move(why));
}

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
  if (id == 0) return;  // ran at once in OnDone
  std::unique_lock lk(s_->mu);
  if (s_->callbacks.erase(id) > 0) return;
  // Being run by the thread that ends the context: wait until it returns, so what the
  // callback touches may be destroyed after this call. (Not from that thread itself: a
  // callback may remove itself or another one.)
  if (std::this_thread::get_id() == s_->ending_thread) return;
  s_->ran.wait(lk, [&] { return s_->running != id; });
}

}  // namespace core
