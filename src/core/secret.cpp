#include "core/secret.h"

#include "platform/sys_memory.h"

namespace core {

void SecureWipe(void* p, size_t n) { platform::sys::SecureZero(p, n); }

void SecureWipe(std::string& s) {
  // The whole capacity: an earlier, longer value may still sit behind size().
  if (s.capacity()) SecureWipe(s.data(), s.capacity());
  s.clear();
}

bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return platform::sys::ConstantTimeEqual(a.data(), b.data(), a.size());
}

}  // namespace core
