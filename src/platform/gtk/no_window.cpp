#include "platform/window.h"

namespace platform {
// Builds without a desktop window (ThreadSanitizer suites, headless builds).
std::unique_ptr<WindowShell> NewWindowShell() { return nullptr; }
std::string WindowShellVersion() { return "none"; }
}  // namespace platform
