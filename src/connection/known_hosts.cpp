/*
 * Parses known_hosts text into entries and decides whether an entry names a host. Parse splits
 * lines, reads an optional marker, the host field, the key type and the base64 key, and keeps a
 * line only when the decoded blob names the same type. It records the numbers of rejected lines.
 * LookupName builds the name to look up, and Matches checks that name against a hashed field
 * through the supplied HMAC or against a comma list of glob patterns with negation.
 */
#include "connection/known_hosts.h"

#include <cstdint>

#include "connection/host_glob.h"

namespace connection::known_hosts {
namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// The next blank-separated field of `rest`, which moves past it.
std::string_view NextField(std::string_view& rest) {
  size_t i = 0;
  while (i < rest.size() && IsBlank(rest[i])) ++i;
  size_t j = i;
  while (j < rest.size() && !IsBlank(rest[j])) ++j;
  std::string_view f = rest.substr(i, j - i);
  // The blanks after the field stay in rest, and the next call skips them first.
  rest.remove_prefix(j);
  return f;
}

// The first string of an SSH wire-format key blob: its type name.
std::optional<std::string_view> BlobType(std::string_view blob) {
  if (blob.size() < 4) return std::nullopt;
  const auto* p = reinterpret_cast<const unsigned char*>(blob.data());
  // Big-endian 32-bit length: bytes 00 00 00 07 give 7, and the type name is the next 7 bytes;
  // comparing against size minus 4 avoids overflowing 4 plus n.
  const uint32_t n = (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
  if (n > blob.size() - 4) return std::nullopt;
  return blob.substr(4, n);
}

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (AsciiLower(a[i]) != AsciiLower(b[i])) return false;
  }
  return true;
}

bool MatchHashed(std::string_view field, std::string_view name, const HmacSha1& hmac) {
  // |1|salt|hash
  std::string_view rest = field.substr(3);
  const size_t bar = rest.find('|');
  if (bar == std::string_view::npos) return false;
  auto salt = DecodeBase64(rest.substr(0, bar));
  auto want = DecodeBase64(rest.substr(bar + 1));
  // A SHA-1 HMAC is 20 bytes, so any other decoded length cannot match; a missing hmac makes
  // hashed lines never match.
  if (!salt || !want || want->size() != 20 || !hmac) return false;
  const std::string got = hmac(*salt, name);
  if (got.size() != want->size()) return false;
  unsigned char diff = 0;
  // Every byte difference is ORed in instead of returning at the first, so the time taken does not
  // depend on where the bytes differ.
  for (size_t i = 0; i < got.size(); ++i) diff |= static_cast<unsigned char>(got[i] ^ (*want)[i]);
  return diff == 0;
}

}  // namespace

std::optional<std::string> DecodeBase64(std::string_view text) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  size_t len = text.size();
  size_t pad = 0;
  // At most two '=' are stripped, and when padding is present the total length must be a multiple
  // of 4: "QQ==" decodes to one byte, "QQ=" is refused; unpadded input is also accepted.
  while (len > 0 && text[len - 1] == '=' && pad < 2) {
    --len;
    ++pad;
  }
  if (pad > 0 && (len + pad) % 4 != 0) return std::nullopt;
  // One leftover character holds only 6 bits, too few for a byte.
  if (len % 4 == 1) return std::nullopt;
  std::string out;
  out.reserve(len * 3 / 4);
  uint32_t acc = 0;
  int bits = 0;
  for (size_t i = 0; i < len; ++i) {
    const int v = value(text[i]);
    if (v < 0) return std::nullopt;
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  // Leftover bits must be zero in a canonical encoding.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return std::nullopt;
  return out;
}

File Parse(std::string_view text) {
  File f;
  size_t line_no = 0;
  while (!text.empty()) {
    ++line_no;
    const size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.size() > kMaxLineBytes) {
      f.bad_lines.push_back(line_no);
      continue;
    }
    std::string_view rest = line;
    std::string_view first = NextField(rest);
    // Blank and comment lines are skipped without counting as bad.
    if (first.empty() || first.front() == '#') continue;
    Entry e;
    e.line = line_no;
    if (first.front() == '@') {
      if (first == "@revoked") {
        e.marker = Marker::kRevoked;
      } else if (first == "@cert-authority") {
        e.marker = Marker::kCertAuthority;
      } else {
        f.bad_lines.push_back(line_no);
        continue;
      }
      first = NextField(rest);
    }
    const std::string_view type = NextField(rest);
    const std::string_view b64 = NextField(rest);
    // Fields after the key, such as a trailing comment, are ignored.
    if (first.empty() || type.empty() || b64.empty()) {
      f.bad_lines.push_back(line_no);
      continue;
    }
    auto blob = DecodeBase64(b64);
    if (!blob) {
      f.bad_lines.push_back(line_no);
      continue;
    }
    auto inner = BlobType(*blob);
    // A certificate line names the certificate type; the blob names the same.
    if (!inner || *inner != type) {
      f.bad_lines.push_back(line_no);
      continue;
    }
    e.hosts = std::string(first);
    e.key_type = std::string(type);
    e.key_blob = std::move(*blob);
    f.entries.push_back(std::move(e));
  }
  return f;
}

std::string LookupName(std::string_view host, int port) {
  std::string h;
  h.reserve(host.size());
  for (char c : host) h.push_back(AsciiLower(c));
  // E.g. Example.COM at port 2222 gives [example.com]:2222, and at port 22 gives example.com.
  if (port == 22) return h;
  return "[" + h + "]:" + std::to_string(port);
}

bool Matches(const Entry& e, std::string_view name, const HmacSha1& hmac) {
  std::string_view field = e.hosts;
  // A hashed field holds one host, so the comma and negation rules do not apply to it.
  if (field.starts_with("|1|")) return MatchHashed(field, name, hmac);
  bool positive = false;
  while (true) {
    const size_t comma = field.find(',');
    std::string_view pat = field.substr(0, comma);
    const bool negated = !pat.empty() && pat.front() == '!';
    if (negated) pat.remove_prefix(1);
    // Each pattern is tried as an exact case-insensitive name and as a glob. A matching negated
    // pattern rejects at once, even after a positive match: "*.lan,!nas.lan" never matches
    // nas.lan. Empty patterns are skipped.
    if (!pat.empty() && (EqualFold(pat, name) || HostGlobMatch(name, pat))) {
      if (negated) return false;
      positive = true;
    }
    if (comma == std::string_view::npos) break;
    field.remove_prefix(comma + 1);
  }
  return positive;
}

}  // namespace connection::known_hosts
