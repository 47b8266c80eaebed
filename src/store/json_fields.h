#pragma once
// How the store's records read and write their JSON fields: timestamps as RFC 3339 text with
// nanoseconds, and fields that keep their default when missing or null.
#include <nlohmann/json.hpp>
#include <string>

#include "core/time_text.h"

namespace store::json_fields {

inline nlohmann::json TimeJson(const core::SysTime& t) { return core::Rfc3339Nano(t); }

// The time under `key`; the zero time when missing, not text, or not a timestamp.
inline core::SysTime TimeFrom(const nlohmann::json& j, const char* key) {
  if (auto it = j.find(key); it != j.end() && it->is_string()) {
    if (auto t = core::ParseRfc3339(it->get<std::string>())) return *t;
  }
  return {};
}

// A missing or null key keeps the default; a value of the wrong type throws.
template <typename T>
void Get(const nlohmann::json& j, const char* key, T& out) {
  if (auto it = j.find(key); it != j.end() && !it->is_null()) it->get_to(out);
}

}  // namespace store::json_fields
