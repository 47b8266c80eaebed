#pragma once
#include <string>

namespace platform {
// The window shell's (webview's) version text, e.g. "WebKitGTK 2.50.6"; "none" without one.
std::string WindowShellVersion();
}  // namespace platform
