// What an SFTP server sends back: the VERSION packet (files::ParseVersion), STATUS
// (files::ParseStatus), NAME (files::ParseNames), ATTRS (files::ReadAttrs), and the fields the
// client reads inline with files::WireReader (the packet head, HANDLE, DATA, the statvfs
// reply). One input is read as each of them.
// Properties: nothing reads past the input (ASan in the replay build) or throws; every
// bound holds (64 extensions, names of 4 KiB, status texts of 4 KiB, the entry count of a
// NAME reply and the caller's cap, handles of 256 bytes); a reader that failed once gives
// only zeros; attributes and entries read from a reply encode back to bytes that read the
// same.
#include <string>
#include <vector>

#include "files/sftp_client.h"
#include "files/sftp_wire.h"
#include "fuzz_target.h"

namespace {

using files::Attrs;
using files::WireReader;
using files::WireWriter;

void WriteAttrs(WireWriter& w, const Attrs& a) {
  uint32_t flags =
      (a.size ? 0x1u : 0) | (a.uid ? 0x2u : 0) | (a.permissions ? 0x4u : 0) | (a.atime ? 0x8u : 0);
  w.U32(flags);
  if (a.size) w.U64(*a.size);
  if (a.uid) w.U32(*a.uid).U32(a.gid.value_or(0));
  if (a.permissions) w.U32(*a.permissions);
  if (a.atime) w.U32(*a.atime).U32(a.mtime.value_or(0));
}

bool SameAttrs(const Attrs& a, const Attrs& b) {
  return a.size == b.size && a.uid == b.uid && a.gid == b.gid && a.permissions == b.permissions &&
         a.atime == b.atime && a.mtime == b.mtime;
}

void CheckVersion(std::string_view data) {
  auto ext = files::ParseVersion(data);
  if (!ext) {
    FUZZ_CHECK(!ext.error().Message().empty(), "a refusal says why");
    return;
  }
  FUZZ_CHECK(data.size() >= 5 && data[0] == 2, "only a VERSION packet is accepted");
  FUZZ_CHECK(ext->size() <= 64, "at most 64 extensions");
  for (const auto& name : *ext) FUZZ_CHECK(name.size() <= 4096, "extension name bound");
}

void CheckStatus(std::string_view data) {
  auto [code, msg] = files::ParseStatus(data);
  FUZZ_CHECK(msg.size() <= 4096, "status text bound");
  if (data.size() < 8) FUZZ_CHECK(code == files::kFxBadMessage && msg.empty(), "cut status");
  FUZZ_CHECK(!files::StatusText(code).empty(), "every code has a text");
}

void CheckNames(std::string_view data) {
  for (size_t cap : {size_t{1}, files::kMaxDirEntries}) {
    std::vector<files::DirEntry> out(cap == 1 ? 0 : 3);  // a listing may hold earlier entries
    const size_t before = out.size();
    core::Status st = files::ParseNames(data, out, cap);
    FUZZ_CHECK(out.size() <= std::max(cap, before), "never past the caller's cap");
    const size_t added = out.size() - before;
    FUZZ_CHECK(added <= files::kMaxNamesPerPacket && added * 12 <= data.size(),
               "entries within the count bound");
    if (!st) continue;
    WireReader r(data);
    FUZZ_CHECK(r.U32() == added, "a whole reply gives as many entries as it announced");
    // The entries encode back to a reply that reads the same.
    WireWriter w;
    w.U32(static_cast<uint32_t>(added));
    for (size_t i = before; i < out.size(); ++i) {
      FUZZ_CHECK(out[i].name.size() <= 64 * 1024, "name bound");
      w.Str(out[i].name).Str("");
      WriteAttrs(w, out[i].attrs);
    }
    std::string again = w.Take();
    std::vector<files::DirEntry> out2;
    FUZZ_CHECK(files::ParseNames(again, out2, files::kMaxDirEntries).has_value(),
               "re-encoded reply reads");
    FUZZ_CHECK(out2.size() == added, "re-encoded reply has the same entries");
    for (size_t i = 0; i < added; ++i) {
      FUZZ_CHECK(out2[i].name == out[before + i].name, "same name");
      FUZZ_CHECK(SameAttrs(out2[i].attrs, out[before + i].attrs), "same attributes");
    }
  }
}

void CheckAttrs(std::string_view data) {
  WireReader r(data);
  Attrs a = files::ReadAttrs(r);
  if (!r.ok()) {
    FUZZ_CHECK(r.U32() == 0 && r.U64() == 0 && r.Str(1 << 20).empty() && !r.ok(),
               "a failed reader gives only zeros");
    return;
  }
  WireWriter w;
  WriteAttrs(w, a);
  std::string again = w.Take();
  WireReader r2(again);
  Attrs b = files::ReadAttrs(r2);
  FUZZ_CHECK(r2.ok() && r2.AtEnd() && SameAttrs(a, b), "attributes survive a round trip");
  (void)a.IsDir(), (void)a.IsRegular(), (void)a.IsLink();
}

// The fields the client reads without a helper of their own, in the order it reads them.
void CheckInlineReplies(std::string_view data) {
  {  // the reader loop's packet head, then a HANDLE reply's handle
    WireReader r(data);
    (void)r.U8();
    (void)r.U32();
    std::string_view handle = r.Str(files::kMaxHandle);
    FUZZ_CHECK(handle.size() <= files::kMaxHandle, "handle bound");
    if (r.ok()) {
      FUZZ_CHECK(handle.data() >= data.data() &&
                     handle.data() + handle.size() <= data.data() + data.size(),
                 "a string read lies inside the packet");
    }
  }
  {  // a DATA reply
    WireReader r(data);
    std::string_view d = r.Str(files::kMaxPacket);
    FUZZ_CHECK(d.size() + 4 <= data.size() || !r.ok(), "data within the packet");
  }
  {  // a statvfs reply: eleven 64-bit fields
    WireReader r(data);
    uint64_t last = 0;
    for (int i = 0; i < 11; ++i) last = r.U64();
    FUZZ_CHECK(r.ok() == (data.size() >= 88), "statvfs reply needs 88 bytes");
    if (!r.ok()) FUZZ_CHECK(last == 0, "a short reply gives zeros");
  }
}

}  // namespace

void FuzzOne(std::string_view data) {
  try {
    CheckVersion(data);
    CheckStatus(data);
    CheckNames(data);
    CheckAttrs(data);
    CheckInlineReplies(data);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "exception: %s\n", e.what());
    FUZZ_CHECK(false, "nothing throws");
  }
}
