/*
 * Implements the cause chain behind Error: Wrap makes a new error whose text already holds the
 * cause's text and keeps the cause attached, while Code, DetailJson and Is walk from the outer
 * error inward through the causes.
 */
#include "core/error.h"

namespace core {

Error Error::Sentinel(std::string message) {
  Error e(std::move(message));
  // Each call allocates a new tag, so two sentinels with the same text still differ, while copies
  // share the pointer and match.
  e.tag_ = std::make_shared<const int>(0);
  return e;
}

Error Error::WithCode(std::string code, std::string detail_json) const& {
  Error e = *this;
  return std::move(e).WithCode(std::move(code), std::move(detail_json));
}

Error Error::WithCode(std::string code, std::string detail_json) && {
  code_ = std::move(code);
  detail_json_ = std::move(detail_json);
  return std::move(*this);
}

std::string_view Error::Code() const {
  for (const Error* cur = this; cur != nullptr; cur = cur->cause_.get()) {
    if (!cur->code_.empty()) return cur->code_;
  }
  return {};
}

std::string_view Error::DetailJson() const {
  for (const Error* cur = this; cur != nullptr; cur = cur->cause_.get()) {
    // Testing code_ rather than detail_json_ returns the detail paired with the outermost code,
    // even when that detail is empty.
    if (!cur->code_.empty()) return cur->detail_json_;
  }
  return {};
}

Error Wrap(std::string_view prefix, Error cause) {
  Error e(std::string(prefix) + ": " + cause.Message());
  e.cause_ = std::make_shared<const Error>(std::move(cause));
  return e;
}

bool Is(const Error& err, const Error& sentinel) {
  if (!sentinel.tag_) return false;
  for (const Error* cur = &err; cur != nullptr; cur = cur->cause_.get()) {
    if (cur->tag_ == sentinel.tag_) return true;
  }
  return false;
}

}  // namespace core
