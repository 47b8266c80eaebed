#pragma once
// The application object: builds every manager once, in a fixed order, hands each bound
// service the managers it fronts, and runs the start-up and shutdown hooks.
#include <functional>
#include <memory>
#include <string>

#include "bridge/emitter.h"
#include "bridge/registry.h"
#include "core/config.h"
#include "core/context.h"
#include "core/logger.h"

namespace platform {
class WindowShell;
}

namespace app {

class App {
 public:
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // Registers the bound services, App first, in their fixed order.
  void RegisterServices(bridge::Registry& registry);

  // The window shell calls these once: start-up before any bound call is served (ctx ends at
  // shutdown), shutdown while the application ends. Both always succeed.
  core::Status ServiceStartup(core::Context ctx);
  core::Status ServiceShutdown();

  // Ends the application (bound as App.Quit). The runtime installs what quitting means.
  void Quit();
  void SetQuitHandler(std::function<void()> fn);

  // Desktop events, from the window shell.
  void OnFilesDropped(const std::vector<std::string>& paths, int x, int y);
  void OnWindowResized();
  // The desktop window's shell, for the native file pickers (none in the browser face).
  void SetWindowShell(platform::WindowShell* shell);
  // Number of connected event-stream clients changed (page opened, reloaded, closed).
  void OnEventClientsChanged(size_t clients);

  const core::Config& config() const { return config_; }
  bridge::Emitter& emitter() { return *emitter_; }

  struct Parts;  // the managers and bound services, in construction order

 private:
  App();
  friend std::unique_ptr<App> NewApp();

  core::Logger* logger_ = nullptr;
  core::Config config_;
  std::shared_ptr<bridge::Emitter> emitter_;
  std::unique_ptr<Parts> parts_;
  std::function<void()> quit_;
};

// Builds the application. Never fails: a database that cannot open is logged and the
// program runs on without it.
std::unique_ptr<App> NewApp();

}  // namespace app
