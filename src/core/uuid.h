#pragma once
#include <string>

namespace core {
// A random version 4 UUID, 36 lower-case characters.
std::string NewUuid();
// Random bytes from the system's cryptographic source.
std::string RandomBytes(size_t n);
}  // namespace core
