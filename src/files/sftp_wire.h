#pragma once
// Byte-level pieces of the SFTP protocol: big-endian writer and a bounds-checked reader,
// packet framing on a channel, and file attributes.
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "files/sftp_client.h"
#include "ssh/ssh_channel.h"

namespace files {

class WireWriter {
 public:
  WireWriter& U8(uint8_t v) {
    s_.push_back(static_cast<char>(v));
    return *this;
  }
  WireWriter& U32(uint32_t v) {
    for (int i = 3; i >= 0; --i) s_.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
    return *this;
  }
  WireWriter& U64(uint64_t v) {
    for (int i = 7; i >= 0; --i) s_.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
    return *this;
  }
  WireWriter& Str(std::string_view v) {
    U32(static_cast<uint32_t>(v.size()));
    s_.append(v);
    return *this;
  }
  WireWriter& Raw(std::string_view v) {
    s_.append(v);
    return *this;
  }
  std::string Take() { return std::move(s_); }

 private:
  std::string s_;
};

// Reads fields in order; the first read past the end (or a string over its cap) marks the
// reader bad, and every later read gives zero values.
class WireReader {
 public:
  explicit WireReader(std::string_view s) : s_(s) {}
  uint8_t U8() {
    if (!Need(1)) return 0;
    return static_cast<uint8_t>(s_[pos_++]);
  }
  uint32_t U32() {
    if (!Need(4)) return 0;
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v = (v << 8) | static_cast<uint8_t>(s_[pos_++]);
    return v;
  }
  uint64_t U64() {
    if (!Need(8)) return 0;
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v = (v << 8) | static_cast<uint8_t>(s_[pos_++]);
    return v;
  }
  std::string_view Str(size_t cap) {
    uint32_t n = U32();
    if (!ok_ || n > cap || !Need(n)) {
      ok_ = false;
      return {};
    }
    std::string_view v = s_.substr(pos_, n);
    pos_ += n;
    return v;
  }
  bool ok() const { return ok_; }
  void MarkBad() { ok_ = false; }
  bool AtEnd() const { return pos_ >= s_.size(); }

 private:
  bool Need(size_t n) {
    if (!ok_ || s_.size() - pos_ < n) {
      ok_ = false;
      return false;
    }
    return true;
  }
  std::string_view s_;
  size_t pos_ = 0;
  bool ok_ = true;
};

// The length-prefixed packet for a payload.
std::string Frame(std::string_view payload);
// One packet's payload from the channel. Fails when the channel ends (even cleanly: the
// server's sftp process went away), fails, or announces a packet over max bytes or empty.
core::Result<std::string> ReadPacket(ssh::SshChannel& ch, uint32_t max, const core::Context* ctx);
// File attributes as the protocol encodes them (extended pairs are read and dropped, at
// most 64 of them).
Attrs ReadAttrs(WireReader& r);

// The readers of the server's replies (defined with the client).
// The extension names of a VERSION packet (at most 64); fails unless it is a VERSION of 3
// or later.
core::Result<std::set<std::string, std::less<>>> ParseVersion(std::string_view pkt);
// A STATUS reply's code and text ("" when the server sent none; kFxBadMessage when cut).
std::pair<uint32_t, std::string> ParseStatus(std::string_view body);
// Appends the entries of one NAME reply to out: at most kMaxNamesPerPacket of them (each
// needs at least 12 bytes), and fails once out would pass cap.
core::Status ParseNames(std::string_view body, std::vector<DirEntry>& out, size_t cap,
                        size_t* bytes = nullptr, size_t bytes_cap = 0);

}  // namespace files
