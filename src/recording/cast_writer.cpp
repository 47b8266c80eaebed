#include "recording/cast_writer.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "core/json_bounded.h"

namespace recording {

std::string HeaderLine(const CastHeader& h) {
  // Keys in this order, as players print them; "input" false: keys typed are not in the file.
  nlohmann::ordered_json j;
  j["version"] = 3;
  j["term"] = {{"cols", h.cols}, {"rows", h.rows}, {"type", kTermType}};
  j["timestamp"] = h.timestamp;
  j["title"] = h.title;
  j["input"] = false;
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}

std::string EventLine(double interval, char code, std::string_view data) {
  if (!(interval > 0)) interval = 0;  // also NaN
  std::string text = nlohmann::json(core::Utf8Sanitize(data)).dump();
  return fmt::format("[{:.6f}, \"{}\", {}]\n", interval, code, text);
}

}  // namespace recording
