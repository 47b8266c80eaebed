#include "recording/cast_writer.h"

#include <fmt/format.h>

#include <cstdint>
#include <cstring>
#include <iterator>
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

namespace {

constexpr uint64_t kOnes = 0x0101010101010101ull;
constexpr uint64_t kHigh = 0x8080808080808080ull;

// Whether any of eight bytes needs more than a copy: a control character, '"', '\\', or a byte
// of a multi-byte character (checked on its own). Exact about "any"; which byte is left to the
// caller.
inline bool AnySpecial(uint64_t x) {
  auto has_zero = [](uint64_t v) { return (v - kOnes) & ~v & kHigh; };
  const uint64_t below_space = (x - kOnes * 0x20) & ~x & kHigh;
  return (below_space | has_zero(x ^ (kOnes * '"')) | has_zero(x ^ (kOnes * '\\')) | (x & kHigh)) !=
         0;
}

// data as a JSON string: runs that go out unchanged (printable ASCII, DEL, well-formed
// multi-byte characters) are found eight bytes at a time where they are plain ASCII and
// appended whole.
void AppendJsonString(std::string& out, std::string_view data) {
  static constexpr char kHex[] = "0123456789abcdef";
  const auto* p = reinterpret_cast<const unsigned char*>(data.data());
  const auto* const end = p + data.size();
  const auto* run = p;  // start of the bytes not yet appended, all of them unchanged
  auto flush = [&] { out.append(reinterpret_cast<const char*>(run), p - run); };
  out += '"';
  while (p < end) {
    while (end - p >= 8) {
      uint64_t x;
      std::memcpy(&x, p, 8);
      if (AnySpecial(x)) break;
      p += 8;
    }
    if (p >= end) break;
    const unsigned char c = *p;
    if (c >= 0x80) {
      size_t ill = 1;
      if (size_t n = core::Utf8CharLen(
              std::string_view(reinterpret_cast<const char*>(p), static_cast<size_t>(end - p)), ill)) {
        p += n;
        continue;
      }
      flush();
      out += "\xEF\xBF\xBD";  // U+FFFD
      p += ill;
      run = p;
      continue;
    }
    if (c >= 0x20 && c != '"' && c != '\\') {
      ++p;
      continue;
    }
    flush();
    // '"', '\\' and the control characters JSON has a short escape for; \u00xx for the rest,
    // lowercase as JSON libraries write it.
    static constexpr std::string_view kShort = "\"\"\\\\\bb\tt\nn\ff\rr";
    char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
    size_t len = 6;
    for (size_t k = 0; k < kShort.size(); k += 2) {
      if (kShort[k] == static_cast<char>(c)) {
        esc[1] = kShort[k + 1];
        len = 2;
      }
    }
    out.append(esc, len);
    ++p;
    run = p;
  }
  flush();
  out += '"';
}

}  // namespace

void AppendEventLine(std::string& out, double interval, char code, std::string_view data) {
  if (!(interval > 0)) interval = 0;  // also NaN
  fmt::format_to(std::back_inserter(out), "[{:.6f}, \"{}\", ", interval, code);
  AppendJsonString(out, data);
  out += "]\n";
}

std::string EventLine(double interval, char code, std::string_view data) {
  std::string out;
  out.reserve(data.size() + data.size() / 8 + 32);
  AppendEventLine(out, interval, code, data);
  return out;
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
