// The window shell lives in its own module (GTK, WebKitGTK and their hundred-odd libraries),
// embedded in the binary and loaded only when a window is opened: serve mode and every other
// start pays neither their loading time nor their memory.
#include <dlfcn.h>
#include <sys/mman.h>
#include <unistd.h>

#include <fmt/format.h>

#include "platform/window.h"

extern "C" const unsigned char velmora_window_module[];
extern "C" const unsigned char velmora_window_module_end[];

namespace platform {
namespace {

// Stands in when the module cannot be loaded: the error shows at Init.
class UnavailableShell : public WindowShell {
 public:
  explicit UnavailableShell(std::string why) : why_(std::move(why)) {}
  core::Status Init() override { return core::Fail("加载窗口模块失败: " + why_); }
  core::Status Run(const WindowOptions&, const WindowEvents&) override { return Init(); }
  void Quit() override {}
  void Minimise() override {}
  void ToggleMaximise() override {}
  bool IsMaximised() override { return false; }
  void StartDrag() override {}
  core::Result<std::vector<std::string>> OpenFiles(const FileDialogOptions&) override {
    return core::Fail(Init().error());
  }
  core::Result<std::string> ChooseFolder(const FileDialogOptions&) override {
    return core::Fail(Init().error());
  }

 private:
  std::string why_;
};

}  // namespace

std::unique_ptr<WindowShell> NewWindowShell() {
  const size_t size = static_cast<size_t>(velmora_window_module_end - velmora_window_module);
  int fd = memfd_create("velmora-window", MFD_CLOEXEC);
  if (fd < 0) return std::make_unique<UnavailableShell>("memfd_create failed");
  for (size_t done = 0; done < size;) {
    ssize_t n = write(fd, velmora_window_module + done, size - done);
    if (n <= 0) {
      close(fd);
      return std::make_unique<UnavailableShell>("writing the module failed");
    }
    done += static_cast<size_t>(n);
  }
  // The handle stays open for the life of the process: the shell's code lives in it.
  void* handle = dlopen(fmt::format("/proc/self/fd/{}", fd).c_str(), RTLD_NOW | RTLD_LOCAL);
  close(fd);
  if (!handle) return std::make_unique<UnavailableShell>(dlerror());
  using Factory = WindowShell* (*)();
  auto factory = reinterpret_cast<Factory>(dlsym(handle, "velmora_new_window_shell"));
  if (!factory) return std::make_unique<UnavailableShell>("velmora_new_window_shell missing");
  return std::unique_ptr<WindowShell>(factory());
}

std::string WindowShellVersion() { return VELMORA_WEBKIT_VERSION; }

}  // namespace platform
