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

namespace {

// Reads one line (without its newline) of at most max bytes, never holding more: a longer
// line sets too_long. False at the end of the input.
bool ReadLine(std::istream& in, std::string& line, size_t max, bool& too_long) {
  line.clear();
  too_long = false;
  char c;
  bool any = false;
  while (in.get(c)) {
    any = true;
    if (c == '\n') return true;
    if (line.size() >= max) {
      too_long = true;
      return true;
    }
    line += c;
  }
  return any;
}

}  // namespace

core::Status ConvertV3ToV2(std::istream& in, std::ostream& out) {
  constexpr size_t kMaxLine = 16 * 1024 * 1024;
  std::string line;
  size_t n = 0;
  double at = 0;
  bool too_long = false;
  auto bad = [&]() { return core::Fail(fmt::format("录像格式无效（第 {} 行）", n)); };
  while (ReadLine(in, line, kMaxLine, too_long)) {
    ++n;
    if (too_long) return bad();
    if (n > 1 && line.empty()) continue;
    auto j = core::ParseJson(line);
    if (!j) return bad();
    if (n == 1) {
      if (!j->is_object() || j->value("version", 0) != 3 || !j->contains("term") ||
          !(*j)["term"].is_object()) {
        return bad();
      }
      const auto& term = (*j)["term"];
      nlohmann::ordered_json h;
      h["version"] = 2;
      h["width"] = term.value("cols", 80);
      h["height"] = term.value("rows", 24);
      if (j->contains("timestamp")) h["timestamp"] = (*j)["timestamp"];
      if (j->contains("title")) h["title"] = (*j)["title"];
      h["env"] = {{"TERM", term.value("type", std::string(kTermType))}};
      out << h.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) << '\n';
      continue;
    }
    if (!j->is_array() || j->size() != 3 || !(*j)[0].is_number() || !(*j)[1].is_string() ||
        !(*j)[2].is_string()) {
      return bad();
    }
    double interval = (*j)[0].get<double>();
    if (!(interval >= 0)) return bad();
    at += interval;
    std::string code = (*j)[1].get<std::string>();
    // v2 knows output, input, resize and markers; an exit has no v2 event.
    if (code == "x") continue;
    out << fmt::format("[{:.6f}, {}, {}]\n", at, nlohmann::json(code).dump(), (*j)[2].dump());
  }
  if (n == 0) return bad();
  if (!out) return core::Fail("导出失败：无法写入");
  return core::Ok();
}

}  // namespace recording
