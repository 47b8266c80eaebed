#pragma once
// The Emitter hands named events to the page. Until a sink is attached (the application
// object exists) events are dropped. Emit never blocks on the page and never fails; events
// emitted by one thread reach the page in the order they were emitted.
#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace bridge {

using json = nlohmann::json;

// Receives each event already serialized as {"name":...,"data":...}.
class EventSink {
 public:
  virtual ~EventSink() = default;
  virtual void Publish(std::shared_ptr<const std::string> event) = 0;
};

class Emitter {
 public:
  using Listener = std::function<void(const std::string& name, const json& data)>;

  void Emit(std::string_view name, const json& payload);

  // From here on events reach the sink; before, they are dropped. Null detaches.
  void Attach(std::shared_ptr<EventSink> sink);

  // In-process listeners (tests, benchmarks, the window shell's own hooks). A listener runs
  // on the emitting thread, outside every lock of the emitter. When Unlisten returns, the
  // listener is not running on any other thread and is never called again, so its owner
  // may be destroyed (a listener may unlisten itself; that call does not wait for itself).
  uint64_t Listen(Listener fn);
  void Unlisten(uint64_t id);

  // One event as it travels to the page.
  static std::string Serialize(std::string_view name, const json& payload);

 private:
  struct Entry {
    explicit Entry(Listener f) : fn(std::move(f)) {}
    const Listener fn;
    std::mutex mu;  // guards active and removed
    std::condition_variable idle;
    int active = 0;  // calls running now
    bool removed = false;
  };

  mutable std::shared_mutex mu_;  // guards sink_ and listeners_
  std::shared_ptr<EventSink> sink_;
  std::map<uint64_t, std::shared_ptr<Entry>> listeners_;
  uint64_t next_id_ = 1;
  std::atomic<bool> has_listeners_{false};

  static void CallListener(Entry& e, const std::string& name, const json& payload);
};

}  // namespace bridge
