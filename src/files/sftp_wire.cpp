/*
 * Frames payloads with a length prefix, reads whole packets from a channel by that length, and
 * decodes file attributes field by field as their flag bits announce.
 */
#include "files/sftp_wire.h"

#include <fmt/format.h>

namespace files {

namespace {

core::Status ReadFull(ssh::SshChannel& ch, char* buf, size_t n, const core::Context* ctx) {
  size_t got = 0;
  while (got < n) {
    auto r = ch.Read(buf + got, n - got, ctx);
    if (!r) return core::Fail(r.error());
    // A zero-byte read means the channel ended short of n bytes; failing here keeps the loop from
    // spinning forever.
    if (*r == 0) return core::Fail("通道已结束");
    got += *r;
  }
  return core::Ok();
}

}  // namespace

std::string Frame(std::string_view payload) {
  WireWriter w;
  w.Str(payload);
  return w.Take();
}

core::Result<std::string> ReadPacket(ssh::SshChannel& ch, uint32_t max, const core::Context* ctx) {
  char head[4];
  if (auto st = ReadFull(ch, head, 4, ctx); !st) return core::Fail(st.error());
  WireReader r(std::string_view(head, 4));
  uint32_t len = r.U32();
  // The limit counts the 4-byte prefix: with max 32768, the body may be at most 32764 bytes.
  if (len == 0 || len > max - 4) {
    return core::Fail(fmt::format("数据包长度 {} 超出上限 {}", len, max - 4));
  }
  std::string body(len, '\0');
  if (auto st = ReadFull(ch, body.data(), len, ctx); !st) return core::Fail(st.error());
  return body;
}

Attrs ReadAttrs(WireReader& r) {
  Attrs a;
  uint32_t flags = r.U32();
  if (flags & 0x1) a.size = r.U64();
  if (flags & 0x2) {
    a.uid = r.U32();
    a.gid = r.U32();
  }
  if (flags & 0x4) a.permissions = r.U32();
  if (flags & 0x8) {
    a.atime = r.U32();
    a.mtime = r.U32();
  }
  if (flags & 0x80000000u) {
    uint32_t n = r.U32();
    // More than 64 pairs marks the reader bad, keeping the fields already read.
    if (n > 64) {
      r.MarkBad();
      return a;
    }
    for (uint32_t i = 0; i < n && r.ok(); ++i) {
      r.Str(64 * 1024);
      r.Str(64 * 1024);
    }
  }
  return a;
}

}  // namespace files
