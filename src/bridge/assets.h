#pragma once
// The UI build embedded into the binary (generated at build time from the Vite output).
#include <cstddef>
#include <string_view>

namespace bridge {

struct EmbeddedAsset {
  const char* path;  // "/index.html", "/assets/index-abc.js", ...
  const unsigned char* data;
  size_t size;
};

// Null when the path is not embedded.
const EmbeddedAsset* FindAsset(std::string_view path);
std::string_view ContentTypeFor(std::string_view path);

}  // namespace bridge
