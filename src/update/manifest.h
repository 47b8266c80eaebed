#pragma once
// Reading what the release service answers: the version manifest of a check and the release
// notes fetched beside it. Both bodies are bounded by the fetch (kMaxManifest, kMaxChangelog)
// and parsed depth-bounded.
#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.h"

namespace update {

// The manifest fields the check reads; empty strings for fields the manifest leaves out.
struct Manifest {
  std::string version, url, sha256, kind, changelog_url;
  int64_t size = 0;
};

// {"latest": {"version", "changelog_url", "asset": {"url", "sha256", "kind", "size"}}} (size:
// a byte count, not negative);
// "latest" missing or null: an empty manifest. A field of the wrong type fails: "manifest
// 解析失败: 字段 <name> 类型不对".
core::Result<Manifest> DecodeManifest(std::string_view body);

// The notes of {"items": [{"version", "changelog"}, ...]} as "v<version>\n<changelog>"
// blocks, trimmed, UTF-8; empty when the body is not such an object.
std::string ReleaseNotes(std::string_view body);

}  // namespace update
