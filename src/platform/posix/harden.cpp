/*
 * Sets the core-file limit to zero, soft and hard, then clears the dumpable flag; the first call
 * that fails ends it with an error carrying errno's text.
 */
#include "platform/harden.h"

#include <fmt/format.h>
#include <sys/prctl.h>
#include <sys/resource.h>

#include <cerrno>
#include <cstring>

namespace platform {

core::Status HardenProcess() {
  struct rlimit none {
    0, 0
  };
  if (::setrlimit(RLIMIT_CORE, &none) != 0) {
    return core::Fail(fmt::format("禁用核心转储失败: {}", std::strerror(errno)));
  }
  if (::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0) {
    return core::Fail(fmt::format("禁用核心转储失败: {}", std::strerror(errno)));
  }
  return core::Ok();
}

}  // namespace platform
