#include "core/error.h"

namespace core {

Error Error::Sentinel(std::string message) {
  Error e(std::move(message));
  e.tag_ = std::make_shared<const int>(0);
  return e;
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
