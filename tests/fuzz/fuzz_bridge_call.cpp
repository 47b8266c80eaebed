// The body of POST /bridge/call and the UTF-8 helpers its replies rely on.
// Properties: decoding never throws; whatever comes back (the call or the error) dumps to
// valid UTF-8, and an error text stays short; an accepted call nests no deeper than the
// bound, its name keeps to its bound and its arguments survive a dump and a second parse
// unchanged. Utf8Sanitize yields valid UTF-8 and leaves valid text alone; Utf8CutPrefix cuts
// valid text on a character boundary.
#include <algorithm>
#include <nlohmann/json.hpp>
#include <string>

#include "bridge/call_codec.h"
#include "core/json_bounded.h"
#include "fuzz_target.h"

namespace {

using nlohmann::json;

size_t Depth(const json& j) {  // j comes from a bounded parse, so recursion stays shallow
  size_t d = 0;
  if (j.is_structured()) {
    for (const auto& v : j) d = std::max(d, Depth(v));
    return d + 1;
  }
  return 0;
}

void CheckCall(std::string_view data) {
  core::Result<bridge::CallRequest> r = bridge::DecodeCall(data);
  if (!r) {
    FUZZ_CHECK(fuzz::ValidUtf8(r.error().Message()), "error text is UTF-8");
    FUZZ_CHECK(r.error().Message().size() <= 400, "error text is short whatever the body");
    std::string reply = core::DumpJson(json{{"ok", false}, {"error", r.error().Message()}});
    FUZZ_CHECK(fuzz::ValidUtf8(reply), "error reply is UTF-8");
    return;
  }
  FUZZ_CHECK(r->name.size() <= bridge::kMaxCallNameBytes, "name within its bound");
  // The body object holds the arguments, so they may nest one level less.
  FUZZ_CHECK(Depth(r->args) < core::kMaxJsonDepth, "arguments within the nesting bound");
  std::string text = core::DumpJson(json{{"name", r->name}, {"args", r->args}});
  FUZZ_CHECK(fuzz::ValidUtf8(text), "dump of an accepted call is UTF-8");
  core::Result<json> again = core::ParseJson(core::DumpJson(r->args));
  FUZZ_CHECK(again.has_value(), "dumped arguments parse again");
  FUZZ_CHECK(*again == r->args, "arguments survive dump and parse");
}

void CheckUtf8Helpers(std::string_view data) {
  const std::string clean = core::Utf8Sanitize(data);
  FUZZ_CHECK(fuzz::ValidUtf8(clean), "sanitised text is UTF-8");
  if (fuzz::ValidUtf8(data)) FUZZ_CHECK(clean == data, "valid text is left alone");
  FUZZ_CHECK(core::Utf8Sanitize(clean) == clean, "sanitising twice changes nothing");
  // Cut the clean text at every length up to a few bytes past the middle: each prefix is
  // valid UTF-8 and as long as it can be (at most three bytes shorter than asked).
  const size_t from = clean.size() / 2, to = std::min(clean.size() + 1, from + 8);
  for (size_t max = from; max < to; ++max) {
    std::string_view p = core::Utf8CutPrefix(clean, max);
    FUZZ_CHECK(p.size() <= max && p.size() + 3 >= std::min(max, clean.size()), "cut length");
    FUZZ_CHECK(p.data() == clean.data(), "cut is a prefix");
    FUZZ_CHECK(fuzz::ValidUtf8(p), "cut ends on a character boundary");
  }
}

}  // namespace

void FuzzOne(std::string_view data) {
  try {
    CheckCall(data);
    CheckUtf8Helpers(data);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "exception: %s\n", e.what());
    FUZZ_CHECK(false, "nothing throws");
  }
}
