#include "ssh/agent_relay.h"

#include <fmt/format.h>

#include <algorithm>

namespace ssh {
namespace {

constexpr unsigned char kRequestIdentities = 11;
constexpr unsigned char kSignRequest = 13;
constexpr unsigned char kExtension = 27;
// An extension request names itself first: a string (4-byte length, the name).
constexpr size_t kMaxExtensionName = 64;

uint32_t Be32(const std::string& s, size_t at) {
  return (uint32_t{static_cast<unsigned char>(s[at])} << 24) |
         (uint32_t{static_cast<unsigned char>(s[at + 1])} << 16) |
         (uint32_t{static_cast<unsigned char>(s[at + 2])} << 8) |
         uint32_t{static_cast<unsigned char>(s[at + 3])};
}

}  // namespace

size_t AgentRequestFilter::HeadWanted() const {
  if (head_.size() < 5) return 5;
  const uint32_t len = Be32(head_, 0);
  if (static_cast<unsigned char>(head_[4]) != kExtension || len < 5 || len > kMaxMessage) return 5;
  if (head_.size() < 9) return 9;
  const uint32_t name_len = Be32(head_, 5);
  if (name_len > kMaxExtensionName || name_len > len - 5) return 9;
  return 9 + name_len;
}

bool AgentRequestFilter::Decide() {
  const uint32_t len = Be32(head_, 0);
  const auto type = static_cast<unsigned char>(head_[4]);
  if (len == 0 || len > kMaxMessage) {
    why_ = fmt::format("message of {} bytes", len);
    return false;
  }
  if (type == kRequestIdentities || type == kSignRequest) return true;
  if (type != kExtension) {
    why_ = fmt::format("request type {}", type);
    return false;
  }
  if (len < 5) {
    why_ = "extension without a name";
    return false;
  }
  const uint32_t name_len = Be32(head_, 5);
  if (name_len > kMaxExtensionName || name_len > len - 5) {
    why_ = "extension name too long";
    return false;
  }
  const std::string name = head_.substr(9, name_len);
  if (name == "session-bind@openssh.com" || name == "query") return true;
  why_ = "extension " + name;
  return false;
}

bool AgentRequestFilter::Feed(std::string_view bytes) {
  while (!refused_) {
    if (left_ > 0) {
      if (bytes.empty()) break;
      const size_t n = static_cast<size_t>(std::min<uint64_t>(left_, bytes.size()));
      left_ -= n;
      bytes.remove_prefix(n);
      continue;
    }
    // The decision falls as soon as the head is complete, before any later byte passes.
    const size_t want = HeadWanted();
    if (head_.size() < want) {
      if (bytes.empty()) break;
      const size_t n = std::min(want - head_.size(), bytes.size());
      head_.append(bytes.substr(0, n));
      bytes.remove_prefix(n);
      continue;  // an extension's head grows once its name length is known
    }
    if (!Decide()) {
      refused_ = true;
      break;
    }
    // The head is part of the message: the rest passes unread.
    left_ = uint64_t{Be32(head_, 0)} + 4 - head_.size();
    head_.clear();
  }
  return !refused_;
}

}  // namespace ssh
