// The known_hosts reader (connection::known_hosts::Parse, Matches).
// Properties: every line is either an entry, skipped as malformed, or a blank/comment line;
// entries come in line order and carry a key blob whose own type name is the entry's type;
// matching any entry against a few names never fails and a negated-only list matches nothing.
#include <string>

#include "connection/host_glob.h"
#include "connection/known_hosts.h"
#include "fuzz_target.h"

namespace {

// A stand-in keyed hash (the property is about the parser, not about HMAC): 20 bytes.
std::string FakeHmac(std::string_view key, std::string_view data) {
  std::string out(20, '\0');
  for (size_t i = 0; i < key.size(); ++i) out[i % 20] = static_cast<char>(out[i % 20] ^ key[i]);
  for (size_t i = 0; i < data.size(); ++i)
    out[(i + 7) % 20] = static_cast<char>(out[(i + 7) % 20] + data[i]);
  return out;
}

}  // namespace

void FuzzOne(std::string_view data) {
  namespace kh = connection::known_hosts;
  const kh::File f = kh::Parse(data);
  size_t lines = 0;
  for (size_t p = 0; p < data.size(); ++p) lines += data[p] == '\n';
  if (!data.empty() && data.back() != '\n') ++lines;
  FUZZ_CHECK(f.entries.size() + f.bad_lines.size() <= lines, "at most one verdict per line");
  size_t last = 0;
  const kh::HmacSha1 hmac = FakeHmac;
  for (const kh::Entry& e : f.entries) {
    FUZZ_CHECK(e.line > last && e.line <= lines, "entries in line order");
    last = e.line;
    FUZZ_CHECK(!e.hosts.empty() && !e.key_type.empty(), "an entry has hosts and a type");
    FUZZ_CHECK(e.key_blob.size() >= 4 + e.key_type.size() &&
                   e.key_blob.compare(4, e.key_type.size(), e.key_type) == 0,
               "the blob names the entry's type");
    for (const char* name : {"example.org", "[10.0.0.1]:2222", "", "a*"}) {
      (void)kh::Matches(e, name, hmac);
    }
    if (e.hosts.front() == '!' && e.hosts.find(',') == std::string::npos) {
      FUZZ_CHECK(!kh::Matches(e, "example.org", hmac), "a negated pattern alone matches nothing");
    }
  }
  for (size_t i = 1; i < f.bad_lines.size(); ++i) {
    FUZZ_CHECK(f.bad_lines[i - 1] < f.bad_lines[i], "bad lines in order");
  }
  // The pattern matcher on the raw input: never stuck, and `*` matches everything.
  const std::string_view head = data.substr(0, 256);
  FUZZ_CHECK(connection::HostGlobMatch(head, "*"), "star matches anything");
  (void)connection::HostGlobMatch(head, data.substr(data.size() > 256 ? data.size() - 256 : 0));
  if (auto d = kh::DecodeBase64(head)) FUZZ_CHECK(d->size() <= head.size(), "decoding shrinks");
}
