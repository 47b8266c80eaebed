#include "bridge/emitter.h"

namespace bridge {

std::string Emitter::Serialize(std::string_view name, const json& payload) {
  // Built by hand to avoid copying the payload into a wrapper object.
  std::string out = "{\"name\":";
  out += json(std::string(name)).dump();
  out += ",\"data\":";
  out += payload.dump(-1, ' ', false, json::error_handler_t::replace);
  out += '}';
  return out;
}

void Emitter::Emit(std::string_view name, const json& payload) {
  std::shared_ptr<EventSink> sink;
  {
    std::shared_lock lk(mu_);
    sink = sink_;
  }
  if (sink) sink->Publish(std::make_shared<const std::string>(Serialize(name, payload)));
  if (has_listeners_.load(std::memory_order_acquire)) {
    std::map<uint64_t, Listener> ls;
    {
      std::shared_lock lk(mu_);
      ls = listeners_;
    }
    std::string n(name);
    for (auto& [id, fn] : ls) fn(n, payload);
  }
}

void Emitter::Attach(std::shared_ptr<EventSink> sink) {
  std::unique_lock lk(mu_);
  sink_ = std::move(sink);
}

uint64_t Emitter::Listen(Listener fn) {
  std::unique_lock lk(mu_);
  uint64_t id = next_id_++;
  listeners_.emplace(id, std::move(fn));
  has_listeners_.store(true, std::memory_order_release);
  return id;
}

void Emitter::Unlisten(uint64_t id) {
  std::unique_lock lk(mu_);
  listeners_.erase(id);
  has_listeners_.store(!listeners_.empty(), std::memory_order_release);
}

}  // namespace bridge
