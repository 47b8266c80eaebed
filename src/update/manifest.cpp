/*
 * Turns the release service's JSON bodies into values. DecodeManifest reads the version manifest
 * strictly by type, while ReleaseNotes reads the notes list leniently and falls back to empty
 * text; both parse through core::ParseJson.
 */
#include "update/manifest.h"

#include <fmt/format.h>

#include <cstdint>

#include "core/json_bounded.h"

namespace update {

core::Result<Manifest> DecodeManifest(std::string_view body) {
  auto parsed = core::ParseJson(body);
  if (!parsed) return core::FailWrap("manifest 解析失败", parsed.error());
  const auto& j = *parsed;
  auto bad = [](const char* key) {
    return core::Fail(fmt::format("manifest 解析失败: 字段 {} 类型不对", key));
  };
  if (!j.is_object()) return core::Fail("manifest 解析失败: 不是 JSON 对象");
  Manifest m;
  auto latest = j.find("latest");
  // A null or absent "latest" yields a Manifest with every field empty, which is not an error at
  // this level.
  if (latest == j.end() || latest->is_null()) return m;
  if (!latest->is_object()) return bad("latest");
  // An absent or null key leaves its target untouched; any value that is not a string fails with
  // the key's name.
  auto text = [&](const nlohmann::json& o, const char* key, std::string& out) -> core::Status {
    auto it = o.find(key);
    if (it == o.end() || it->is_null()) return core::Ok();
    if (!it->is_string()) return bad(key);
    out = it->get<std::string>();
    return core::Ok();
  };
  if (auto st = text(*latest, "version", m.version); !st) return core::Fail(st.error());
  if (auto st = text(*latest, "changelog_url", m.changelog_url); !st) return core::Fail(st.error());
  auto asset = latest->find("asset");
  if (asset != latest->end() && !asset->is_null()) {
    if (!asset->is_object()) return bad("asset");
    if (auto st = text(*asset, "url", m.url); !st) return core::Fail(st.error());
    if (auto st = text(*asset, "sha256", m.sha256); !st) return core::Fail(st.error());
    if (auto st = text(*asset, "kind", m.kind); !st) return core::Fail(st.error());
    auto size = asset->find("size");
    if (size != asset->end() && !size->is_null()) {
      // A byte count: whole, not negative, within int64.
      if (!size->is_number_integer()) return bad("size");
      // nlohmann stores a non-negative integer as unsigned: 2^64-1 fails the INT64_MAX bound, -5
      // fails the sign check, and 1048576 passes.
      if (size->is_number_unsigned() ? size->get<uint64_t>() > uint64_t(INT64_MAX)
                                     : size->get<int64_t>() < 0) {
        return bad("size");
      }
      m.size = size->get<int64_t>();
    }
  }
  return m;
}

std::string ReleaseNotes(std::string_view body) {
  auto j = core::ParseJson(body);
  if (!j || !j->is_object()) return "";
  auto items = j->find("items");
  if (items == j->end() || !items->is_array()) return "";
  std::string out;
  for (const auto& it : *items) {
    if (!it.is_object()) continue;
    auto v = it.find("version");
    auto c = it.find("changelog");
    // Items that are not objects, that lack a string version or changelog, or that have either one
    // empty are skipped instead of failing the whole list.
    if (v == it.end() || c == it.end() || !v->is_string() || !c->is_string()) continue;
    std::string ver = v->get<std::string>(), log = c->get<std::string>();
    if (ver.empty() || log.empty()) continue;
    size_t b = log.find_first_not_of(" \t\r\n\v\f"), e = log.find_last_not_of(" \t\r\n\v\f");
    std::string trimmed = b == std::string::npos ? "" : log.substr(b, e - b + 1);
    // A version of "2.1" with the changelog "  fixes\n" gives "v2.1\nfixes\n\n"; the final trim
    // then drops the separator after the last block.
    out += "v" + ver + "\n" + trimmed + "\n\n";
  }
  size_t b = out.find_first_not_of(" \t\r\n\v\f"), e = out.find_last_not_of(" \t\r\n\v\f");
  return b == std::string::npos ? "" : core::Utf8Sanitize(out.substr(b, e - b + 1));
}

}  // namespace update
