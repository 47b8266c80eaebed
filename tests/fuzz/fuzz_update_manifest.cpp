// What the release service answers a check: the version manifest (update::DecodeManifest),
// the release notes (update::ReleaseNotes), and the version it names as the check compares
// it (update::ParseSemver, update::HasUpdate).
// Properties: nothing throws; a refusal says why in short UTF-8; an accepted manifest's
// texts are UTF-8 and its size is a byte count (not negative); the notes are trimmed UTF-8
// no longer than the body; a version that parses reads the same when written back, and
// HasUpdate orders versions as their three numbers do.
#include <fmt/format.h>

#include <cctype>
#include <string>

#include "fuzz_target.h"
#include "update/manifest.h"
#include "update/version.h"

namespace {

bool IsTrimSpace(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

void CheckVersion(std::string_view v) {
  auto parsed = update::ParseSemver(v);
  if (!parsed) {
    FUZZ_CHECK(fuzz::ValidUtf8(parsed.error().Message()) && parsed.error().Message().size() <= 256,
               "a version refusal is short UTF-8");
    FUZZ_CHECK(!update::HasUpdate("1.0.0", v), "an unreadable version is never an update");
    return;
  }
  const auto [a, b, c] = *parsed;
  const std::string again = fmt::format("{}.{}.{}", a, b, c);
  auto reparsed = update::ParseSemver(again);
  FUZZ_CHECK(reparsed && *reparsed == *parsed, "a version written back reads the same");
  FUZZ_CHECK(!update::HasUpdate(again, v) && !update::HasUpdate(v, again), "equal is no update");
  FUZZ_CHECK(update::HasUpdate("not a version", v), "any version beats an unreadable one");
  if (c < UINT64_MAX) {
    const std::string next = fmt::format("{}.{}.{}", a, b, c + 1);
    FUZZ_CHECK(update::HasUpdate(v, next) && !update::HasUpdate(next, v), "a patch is newer");
  }
}

void CheckManifest(std::string_view body) {
  auto m = update::DecodeManifest(body);
  if (!m) {
    const std::string& why = m.error().Message();
    FUZZ_CHECK(fuzz::ValidUtf8(why), "a refusal is UTF-8");
    FUZZ_CHECK(why.starts_with("manifest 解析失败"), "a refusal names the manifest");
    FUZZ_CHECK(why.size() <= 600, "a refusal is short whatever the body");
    return;
  }
  for (const std::string* s : {&m->version, &m->url, &m->sha256, &m->kind, &m->changelog_url}) {
    FUZZ_CHECK(fuzz::ValidUtf8(*s) && s->size() <= body.size(), "texts are UTF-8 from the body");
  }
  FUZZ_CHECK(m->size >= 0, "a size is a byte count");
  CheckVersion(m->version);
}

void CheckNotes(std::string_view body) {
  const std::string notes = update::ReleaseNotes(body);
  FUZZ_CHECK(fuzz::ValidUtf8(notes), "notes are UTF-8");
  FUZZ_CHECK(notes.size() <= body.size(), "notes are no longer than the body");
  if (!notes.empty()) {
    FUZZ_CHECK(notes.front() == 'v' && !IsTrimSpace(notes.back()), "notes are trimmed blocks");
  }
}

}  // namespace

void FuzzOne(std::string_view data) {
  try {
    CheckManifest(data);
    CheckNotes(data);
    CheckVersion(data.substr(0, 64));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "exception: %s\n", e.what());
    FUZZ_CHECK(false, "nothing throws");
  }
}
