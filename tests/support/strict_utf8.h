#pragma once
// Whether a text is strictly well-formed UTF-8, as nlohmann's strict dump judges it.
#include <string>

#include <nlohmann/json.hpp>

namespace testing_support {

inline bool StrictUtf8(const std::string& s) {
  try {
    (void)nlohmann::json(s).dump();
    return true;
  } catch (const nlohmann::json::type_error&) {
    return false;
  }
}

}  // namespace testing_support
