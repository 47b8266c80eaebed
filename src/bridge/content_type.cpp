/*
 * Picks a Content-Type from the path's suffix, taking the first table entry whose extension ends
 * the path. Any other path gets application/octet-stream.
 */
#include "bridge/assets.h"

namespace bridge {

std::string_view ContentTypeFor(std::string_view path) {
  struct Entry {
    std::string_view ext, type;
  };
  static constexpr Entry kTypes[] = {
      {".html", "text/html; charset=utf-8"},   {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"}, {".css", "text/css; charset=utf-8"},
      {".svg", "image/svg+xml"},               {".png", "image/png"},
      {".ico", "image/x-icon"},                {".json", "application/json"},
      {".woff2", "font/woff2"},                {".woff", "font/woff"},
      {".ttf", "font/ttf"},                    {".map", "application/json"},
      {".txt", "text/plain; charset=utf-8"},
  };
  for (const auto& e : kTypes) {
    // The comparison is case-sensitive. "/assets/index-abc.js" gets text/javascript, while
    // "/INDEX.HTML" falls through to octet-stream.
    if (path.size() >= e.ext.size() && path.substr(path.size() - e.ext.size()) == e.ext) {
      return e.type;
    }
  }
  return "application/octet-stream";
}

}  // namespace bridge
