#include "bridge/emitter.h"

#include <algorithm>
#include <vector>

namespace bridge {

namespace {

// Length of the valid UTF-8 sequence starting at p (at most n bytes), or 0 when invalid
// (overlong forms, surrogates and code points past U+10FFFF are invalid).
size_t Utf8Length(const unsigned char* p, size_t n) {
  unsigned char c = p[0];
  auto cont = [&](size_t i) { return i < n && (p[i] & 0xC0) == 0x80; };
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (!cont(1) || !cont(2)) return 0;
    if (c == 0xE0 && p[1] < 0xA0) return 0;   // overlong
    if (c == 0xED && p[1] >= 0xA0) return 0;  // surrogate
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return 0;
    if (c == 0xF0 && p[1] < 0x90) return 0;   // overlong
    if (c == 0xF4 && p[1] >= 0x90) return 0;  // past U+10FFFF
    return 4;
  }
  return 0;
}

// Appends s as a JSON string: runs of plain bytes are copied whole (terminal output is mostly
// such runs), control characters are escaped, invalid UTF-8 bytes become U+FFFD.
void AppendString(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const size_t n = s.size();
  out.reserve(out.size() + n + 2);
  out += '"';
  size_t run = 0, i = 0;
  while (i < n) {
    unsigned char c = p[i];
    if (c >= 0x20 && c != '"' && c != '\\' && c < 0x80) {
      ++i;
      continue;
    }
    if (c >= 0x80) {
      if (size_t len = Utf8Length(p + i, n - i)) {
        i += len;
        continue;
      }
    }
    out.append(s.data() + run, i - run);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 0xF];
        } else {
          out += "\xEF\xBF\xBD";  // an invalid byte
        }
    }
    run = ++i;
  }
  out.append(s.data() + run, n - run);
  out += '"';
}

void AppendJson(std::string& out, const json& v) {
  switch (v.type()) {
    case json::value_t::string:
      AppendString(out, v.get_ref<const std::string&>());
      return;
    case json::value_t::object: {
      out += '{';
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out += ',';
        first = false;
        AppendString(out, it.key());
        out += ':';
        AppendJson(out, it.value());
      }
      out += '}';
      return;
    }
    case json::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& e : v) {
        if (!first) out += ',';
        first = false;
        AppendJson(out, e);
      }
      out += ']';
      return;
    }
    default:
      out += v.dump();
  }
}

}  // namespace

std::string Emitter::Serialize(std::string_view name, const json& payload) {
  // Built by hand: terminal output is most of the traffic, and a plain run of bytes is
  // copied whole instead of being looked at one by one.
  std::string out = "{\"name\":";
  AppendString(out, name);
  out += ",\"data\":";
  AppendJson(out, payload);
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
    std::vector<std::shared_ptr<Entry>> ls;
    {
      std::shared_lock lk(mu_);
      ls.reserve(listeners_.size());
      for (auto& [id, e] : listeners_) ls.push_back(e);
    }
    std::string n(name);
    for (auto& e : ls) CallListener(*e, n, payload);
  }
}

namespace {
// The listener entries this thread is inside of, so an Unlisten from within a listener
// does not wait for its own call.
thread_local std::vector<const void*> t_calling;
}  // namespace

void Emitter::CallListener(Entry& e, const std::string& name, const json& payload) {
  {
    std::lock_guard lk(e.mu);
    if (e.removed) return;
    ++e.active;
  }
  t_calling.push_back(&e);
  struct Done {
    Entry& e;
    ~Done() {
      t_calling.pop_back();
      std::lock_guard lk(e.mu);
      if (--e.active == 0) e.idle.notify_all();
    }
  } done{e};
  e.fn(name, payload);
}

void Emitter::Attach(std::shared_ptr<EventSink> sink) {
  std::unique_lock lk(mu_);
  sink_ = std::move(sink);
}

uint64_t Emitter::Listen(Listener fn) {
  std::unique_lock lk(mu_);
  uint64_t id = next_id_++;
  listeners_.emplace(id, std::make_shared<Entry>(std::move(fn)));
  has_listeners_.store(true, std::memory_order_release);
  return id;
}

void Emitter::Unlisten(uint64_t id) {
  std::shared_ptr<Entry> e;
  {
    std::unique_lock lk(mu_);
    auto it = listeners_.find(id);
    if (it == listeners_.end()) return;
    e = std::move(it->second);
    listeners_.erase(it);
    has_listeners_.store(!listeners_.empty(), std::memory_order_release);
  }
  const int own = static_cast<int>(std::count(t_calling.begin(), t_calling.end(), e.get()));
  // Waits for calls on other threads to return; no emitter lock is held.
  std::unique_lock lk(e->mu);
  e->removed = true;
  e->idle.wait(lk, [&] { return e->active <= own; });
}

}  // namespace bridge
