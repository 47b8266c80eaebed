#include "core/json_bounded.h"

#include <fmt/format.h>

namespace core {

size_t Utf8CharLen(std::string_view s, size_t& ill_len) {
  auto at = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char b0 = at(0);
  ill_len = 1;
  if (b0 < 0x80) return 1;
  size_t need;
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 3;
    if (b0 == 0xE0) lo = 0xA0;  // no overlong forms
    if (b0 == 0xED) hi = 0x9F;  // no surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 4;
    if (b0 == 0xF0) lo = 0x90;  // no overlong forms
    if (b0 == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
  } else {
    return 0;
  }
  for (size_t i = 1; i < need; ++i) {
    if (i >= s.size()) return 0;
    const unsigned char b = at(i);
    const unsigned char l = i == 1 ? lo : 0x80, h = i == 1 ? hi : 0xBF;
    if (b < l || b > h) return 0;
    ill_len = i + 1;
  }
  return need;
}

std::string Utf8Sanitize(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t run = 0;  // where the well-formed bytes not yet copied start
  size_t i = 0;
  while (i < s.size()) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    size_t ill = 1;
    const size_t n = Utf8CharLen(s.substr(i), ill);
    if (n > 0) {
      i += n;
      continue;
    }
    out.append(s.data() + run, i - run);
    out.append("\xEF\xBF\xBD");  // U+FFFD
    i += ill;
    run = i;
  }
  out.append(s.data() + run, s.size() - run);
  return out;
}

std::string_view Utf8CutPrefix(std::string_view s, size_t max_bytes) {
  if (s.size() <= max_bytes) return s;
  // The prefix ends before s[max_bytes]; it cuts a character in two when a well-formed
  // character starting at most three bytes earlier reaches past that point.
  for (size_t back = 1; back <= 3 && back <= max_bytes; ++back) {
    const size_t start = max_bytes - back;
    if ((static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) continue;
    size_t ill = 1;
    const size_t n = Utf8CharLen(s.substr(start), ill);
    return s.substr(0, n > back ? start : max_bytes);
  }
  return s.substr(0, max_bytes);
}

Result<nlohmann::json> ParseJson(std::string_view text, size_t max_depth) {
  // The lexer's view of the text: a quote opens a string wherever it stands, a backslash in
  // a string escapes the next byte; brackets outside strings are the only nesting.
  size_t depth = 0;
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > max_depth) return Fail(fmt::format("JSON 嵌套过深: 上限 {} 层", max_depth));
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  // nlohmann stops at a NUL byte as at the end of the text, so "{}\0garbage" would pass
  // as "{}". No NUL byte belongs in JSON text (inside a string it must be escaped); anything
  // else after the value but white space nlohmann refuses itself ("expected end of input").
  if (auto nul = text.find('\0'); nul != std::string_view::npos) {
    return Fail(fmt::format("JSON 文本含 NUL 字节: 第 {} 字节", nul + 1));
  }
  try {
    return nlohmann::json::parse(text);
  } catch (const std::exception& e) {
    // nlohmann quotes the token it was reading: ill-formed UTF-8 perhaps, and as long as
    // the token (a string of the whole body), so the text is made valid and then shortened.
    constexpr size_t kMaxDetail = 300;
    std::string detail = Utf8Sanitize(e.what());
    if (detail.size() > kMaxDetail) {
      detail = std::string(Utf8CutPrefix(detail, kMaxDetail)) + "…";
    }
    return Fail(std::move(detail));
  }
}

namespace {

// A string that needs nothing but its quotes: printable ASCII without '"' or '\\'.
bool PlainJsonText(std::string_view s) {
  for (unsigned char c : s) {
    if (c < 0x20 || c >= 0x80 || c == '"' || c == '\\') return false;
  }
  return true;
}

void DumpString(std::string_view s, std::string& out) {
  if (PlainJsonText(s)) {
    out.push_back('"');
    out.append(s);
    out.push_back('"');
    return;
  }
  // Escapes and other characters (and their repair) are left to nlohmann's writer.
  out.append(nlohmann::json(std::string(s)).dump(-1, ' ', false,
                                                  nlohmann::json::error_handler_t::replace));
}

// The same text as nlohmann's compact dump with invalid UTF-8 replaced; strings that are plain
// ASCII (nearly all of them) are copied at once instead of being decoded byte by byte.
void Dump(const nlohmann::json& j, std::string& out) {
  using V = nlohmann::json::value_t;
  switch (j.type()) {
    case V::object: {
      out.push_back('{');
      bool first = true;
      for (const auto& [k, v] : j.get_ref<const nlohmann::json::object_t&>()) {
        if (!first) out.push_back(',');
        first = false;
        DumpString(k, out);
        out.push_back(':');
        Dump(v, out);
      }
      out.push_back('}');
      return;
    }
    case V::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& v : j.get_ref<const nlohmann::json::array_t&>()) {
        if (!first) out.push_back(',');
        first = false;
        Dump(v, out);
      }
      out.push_back(']');
      return;
    }
    case V::string:
      DumpString(j.get_ref<const std::string&>(), out);
      return;
    case V::boolean:
      out.append(j.get<bool>() ? "true" : "false");
      return;
    case V::null:
      out.append("null");
      return;
    case V::number_integer:
      fmt::format_to(std::back_inserter(out), "{}", j.get<int64_t>());
      return;
    case V::number_unsigned:
      fmt::format_to(std::back_inserter(out), "{}", j.get<uint64_t>());
      return;
    default:  // floating point, binary, discarded: nlohmann's own spelling
      out.append(j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
      return;
  }
}

}  // namespace

std::string DumpJson(const nlohmann::json& j) {
  try {
    std::string out;
    Dump(j, out);
    return out;
  } catch (...) {
    // Only running out of memory gets here; the reply then carries no value.
    return "null";
  }
}

}  // namespace core
