// The SOCKS handshake parser of dynamic forwards (forward::socks::Parse).
// Properties: a request it accepts names a host of 1 to 255 printable bytes and a port other
// than 0, and consumed no more than it was given; a refusal says why; reading the same bytes
// twice gives the same answer; any prefix of an accepted handshake asks for more or is
// accepted the same way (never refused); nothing past the size limit is waited for.
#include <string>

#include "forward/socks.h"
#include "fuzz_target.h"

namespace {

bool SameParse(const forward::socks::Parsed& a, const forward::socks::Parsed& b) {
  return a.kind == b.kind && a.method_reply == b.method_reply && a.reply == b.reply &&
         a.error == b.error && a.consumed == b.consumed && a.request.host == b.request.host &&
         a.request.port == b.request.port && a.request.version == b.request.version;
}

}  // namespace

void FuzzOne(std::string_view data) {
  using Kind = forward::socks::Parsed::Kind;
  const auto p = forward::socks::Parse(data);
  FUZZ_CHECK(SameParse(p, forward::socks::Parse(data)), "the same bytes read the same");
  if (p.kind == Kind::kConnect) {
    FUZZ_CHECK(p.consumed > 0 && p.consumed <= data.size(), "consumed within the input");
    FUZZ_CHECK(!p.request.host.empty() && p.request.host.size() <= 255, "host length");
    for (char ch : p.request.host) {
      auto c = static_cast<unsigned char>(ch);
      FUZZ_CHECK(c > 0x20 && c < 0x7f, "host printable");
    }
    FUZZ_CHECK(p.request.port != 0, "port not 0");
    FUZZ_CHECK(p.request.version == 4 || p.request.version == 5, "version");
    // Every shorter prefix of the handshake waits for more (bytes arrive in pieces).
    for (size_t n = 0; n < p.consumed; ++n) {
      auto q = forward::socks::Parse(data.substr(0, n));
      FUZZ_CHECK(q.kind == Kind::kNeedMore, "a prefix of a handshake waits for more");
    }
  }
  if (p.kind == Kind::kRefuse) FUZZ_CHECK(!p.error.empty(), "a refusal says why");
  if (p.kind == Kind::kNeedMore) {
    FUZZ_CHECK(data.size() < forward::socks::kMaxHandshake, "no wait past the limit");
  }
}
