/*
 * Parses a SOCKS client's handshake from the bytes received so far, keeping no state between
 * calls. Parse picks the version from the first byte and reruns ParseV5 or ParseV4 over the whole
 * buffer. A parser returns kNeedMore when a needed field has not arrived, and kRefuse with a reply
 * when a field is wrong. Otherwise it returns kConnect with the target and the handshake length.
 * Parse adds the overall length cap, and SuccessReply and FailureReply give the answer once the
 * caller has tried the channel.
 */
#include "forward/socks.h"

namespace forward::socks {
namespace {

using Kind = Parsed::Kind;

constexpr uint8_t kV5CmdNotSupported = 0x07;
constexpr uint8_t kV5AddrNotSupported = 0x08;
constexpr uint8_t kV5Failure = 0x01;

// Every SOCKS 5 reply built here is ten bytes long, and only the code varies, whatever address
// type the request used.
std::string V5Reply(uint8_t code) {
  return std::string({0x05, static_cast<char>(code), 0x00, 0x01, 0, 0, 0, 0, 0, 0});
}

Parsed Refuse(std::string error, std::string reply = {}) {
  Parsed p;
  p.kind = Kind::kRefuse;
  p.error = std::move(error);
  p.reply = std::move(reply);
  return p;
}

// Performs no bounds check; every caller checks the length first.
uint8_t At(std::string_view b, size_t i) { return static_cast<uint8_t>(b[i]); }

// A host name as a client may send it: printable ASCII without blanks.
bool ValidName(std::string_view name) {
  if (name.empty() || name.size() > 255) return false;
  for (char ch : name) {
    auto c = static_cast<unsigned char>(ch);
    if (c <= 0x20 || c >= 0x7f) return false;
  }
  return true;
}

std::string Ipv4Text(std::string_view b) {
  return std::to_string(At(b, 0)) + "." + std::to_string(At(b, 1)) + "." +
         std::to_string(At(b, 2)) + "." + std::to_string(At(b, 3));
}

// Writes each 16-bit group in lower-case hex without leading zeros and without :: shortening. The
// shift-0 digit is always written, so a zero group prints 0; fifteen zero bytes followed by 01
// give 0:0:0:0:0:0:0:1.
std::string Ipv6Text(std::string_view b) {
  static const char* kHex = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < 16; i += 2) {
    if (i) out += ':';
    unsigned v = (At(b, i) << 8) | At(b, i + 1);
    bool started = false;
    for (int shift = 12; shift >= 0; shift -= 4) {
      unsigned d = (v >> shift) & 0xf;
      if (d || started || shift == 0) {
        out += kHex[d];
        started = true;
      }
    }
  }
  return out;
}

// The greeting and the request are read from one buffer. Once the method list is complete,
// method_reply is set even while the request is still short, so the caller can answer the greeting
// and wait.
Parsed ParseV5(std::string_view b) {
  Parsed p;
  if (b.size() < 2) return p;
  const size_t nmethods = At(b, 1);
  if (nmethods == 0) return Refuse("SOCKS5 问候未列出认证方式", std::string("\x05\xff", 2));
  if (b.size() < 2 + nmethods) return p;
  bool no_auth = false;
  for (size_t i = 0; i < nmethods; ++i) no_auth |= At(b, 2 + i) == 0x00;
  if (!no_auth) return Refuse("SOCKS5 客户端要求认证 (只支持无认证)", std::string("\x05\xff", 2));
  p.method_reply = std::string("\x05\x00", 2);
  std::string_view r = b.substr(2 + nmethods);
  if (r.size() < 4) return p;
  if (At(r, 0) != 0x05) return Refuse("SOCKS5 请求版本错误", V5Reply(kV5Failure));
  if (At(r, 1) != 0x01) {
    return Refuse("SOCKS5 只支持 CONNECT 命令", V5Reply(kV5CmdNotSupported));
  }
  if (At(r, 2) != 0x00) return Refuse("SOCKS5 请求格式错误", V5Reply(kV5Failure));
  size_t addr_len = 0, head = 4;
  // A name carries its own length byte, so head grows to 5 for it; the fixed-size address types
  // keep head at 4.
  switch (At(r, 3)) {
    case 0x01:
      addr_len = 4;
      break;
    case 0x04:
      addr_len = 16;
      break;
    case 0x03:
      if (r.size() < 5) return p;
      addr_len = At(r, 4);
      head = 5;
      if (addr_len == 0) return Refuse("SOCKS5 主机名为空", V5Reply(kV5Failure));
      break;
    default:
      return Refuse("SOCKS5 地址类型不支持", V5Reply(kV5AddrNotSupported));
  }
  if (r.size() < head + addr_len + 2) return p;
  std::string_view addr = r.substr(head, addr_len);
  if (At(r, 3) == 0x03) {
    if (!ValidName(addr)) return Refuse("SOCKS5 主机名无效", V5Reply(kV5Failure));
    p.request.host = std::string(addr);
  } else if (addr_len == 4) {
    p.request.host = Ipv4Text(addr);
  } else {
    p.request.host = Ipv6Text(addr);
  }
  p.request.port =
      static_cast<uint16_t>((At(r, head + addr_len) << 8) | At(r, head + addr_len + 1));
  if (p.request.port == 0) return Refuse("SOCKS5 端口为 0", V5Reply(kV5Failure));
  p.request.version = 5;
  p.kind = Kind::kConnect;
  // Example: a greeting with one method, then a request for an 11-byte name, consumes 2 + 1 + 5 +
  // 11 + 2 = 21 bytes. Any bytes after that are the client's data.
  p.consumed = 2 + nmethods + head + addr_len + 2;
  return p;
}

// SOCKS 4 has no greeting: the command, port and address sit at fixed offsets before the
// NUL-terminated user id. Every refusal sends the same eight-byte reply.
Parsed ParseV4(std::string_view b) {
  Parsed p;
  const std::string rejected("\x00\x5b\x00\x00\x00\x00\x00\x00", 8);
  if (b.size() < 2) return p;
  if (At(b, 1) != 0x01) return Refuse("SOCKS4 只支持 CONNECT 命令", rejected);
  if (b.size() < 8) return p;
  const uint16_t port = static_cast<uint16_t>((At(b, 2) << 8) | At(b, 3));
  // The user id, NUL-terminated.
  size_t user_end = b.find('\0', 8);
  if (user_end == std::string_view::npos) return p;
  // A 4a request marks a name with an address whose first three bytes are zero and whose last byte
  // is not. The name then follows the user id and is also NUL-terminated.
  const bool is_4a = At(b, 4) == 0 && At(b, 5) == 0 && At(b, 6) == 0 && At(b, 7) != 0;
  size_t end = user_end + 1;
  if (is_4a) {
    size_t name_end = b.find('\0', end);
    if (name_end == std::string_view::npos) {
      // A name already over 255 bytes with no NUL yet can never become valid, so it is refused
      // without waiting for more.
      if (b.size() - end > 255) return Refuse("SOCKS4a 主机名过长", rejected);
      return p;
    }
    std::string_view name = b.substr(end, name_end - end);
    if (!ValidName(name)) return Refuse("SOCKS4a 主机名无效", rejected);
    p.request.host = std::string(name);
    end = name_end + 1;
  } else {
    if (At(b, 4) == 0) return Refuse("SOCKS4 目标地址无效", rejected);
    p.request.host = Ipv4Text(b.substr(4, 4));
  }
  if (port == 0) return Refuse("SOCKS4 端口为 0", rejected);
  p.request.port = port;
  p.request.version = 4;
  p.kind = Kind::kConnect;
  // consumed ends after the user id, or after the 4a name, so bytes the client already sent behind
  // the request stay its data.
  p.consumed = end;
  return p;
}

}  // namespace

Parsed Parse(std::string_view received) {
  if (received.empty()) return Parsed{};
  Parsed p;
  switch (At(received, 0)) {
    case 0x05:
      p = ParseV5(received);
      break;
    case 0x04:
      p = ParseV4(received);
      break;
    default:
      return Refuse("不是 SOCKS 请求");
  }
  // The cap applies only while more bytes are awaited; a complete request is never refused by
  // length. A user id or greeting that has not ended by kMaxHandshake bytes gets its version's
  // failure reply.
  if (p.kind == Kind::kNeedMore && received.size() >= kMaxHandshake) {
    return Refuse("SOCKS 请求过长",
                  At(received, 0) == 0x05 ? V5Reply(kV5Failure) : FailureReply(4));
  }
  return p;
}

std::string SuccessReply(int version) {
  if (version == 4) return std::string("\x00\x5a\x00\x00\x00\x00\x00\x00", 8);
  return V5Reply(0x00);
}

std::string FailureReply(int version) {
  if (version == 4) return std::string("\x00\x5b\x00\x00\x00\x00\x00\x00", 8);
  return V5Reply(kV5Failure);
}

}  // namespace forward::socks
