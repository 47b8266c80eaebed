#pragma once
// The desktop window shell: one frameless window showing the UI from the bridge server.
// Public calls forward to the per-platform implementation chosen in NewWindowShell(); every
// call except Run() is safe from any thread (it is handed to the UI thread).
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/error.h"
#include "platform/window_info.h"

namespace platform {

struct WindowOptions {
  std::string title = "Velmora";
  int width = 1280;
  int height = 800;
  std::string url;            // the page to load (carries the access token once)
  bool dev_tools = false;     // debug builds only
};

struct WindowEvents {
  // Files dropped from the desktop: their paths (empty ones removed by the shell) and where.
  std::function<void(const std::vector<std::string>& paths, int x, int y)> on_files_dropped;
  // Resized, maximised or restored: once per shell event.
  std::function<void()> on_resized;
  // The window was asked to close (the run loop is about to return).
  std::function<void()> on_close;
};

struct FileDialogOptions {
  std::string title;
  bool multiple = false;
};

class WindowShell {
 public:
  virtual ~WindowShell() = default;

  // Connects to the display; fails when there is none.
  virtual core::Status Init() = 0;
  // Creates the window and runs the UI loop until Quit() or the window closes. Main thread.
  virtual core::Status Run(const WindowOptions& options, const WindowEvents& events) = 0;
  virtual void Quit() = 0;

  virtual void Minimise() = 0;
  virtual void ToggleMaximise() = 0;
  virtual bool IsMaximised() = 0;
  virtual void StartDrag() = 0;
  // Raises the window and gives it the focus (a second start handed us a link). Any thread;
  // returns without waiting for the UI thread.
  virtual void Present() {}

  // Native dialogs; an empty result means the user cancelled.
  virtual core::Result<std::vector<std::string>> OpenFiles(const FileDialogOptions& options) = 0;
  virtual core::Result<std::string> ChooseFolder(const FileDialogOptions& options) = 0;
};

// The shell of this platform (GTK 3 + WebKitGTK on Linux), or null when the build has none.
std::unique_ptr<WindowShell> NewWindowShell();

}  // namespace platform
