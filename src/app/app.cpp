#include "app/app.h"

#include "bridge/events.h"

namespace app {

// The managers and bound services, in construction order. Each later manager lands here
// with its feature: file manager, metrics collector, AI client and engine, MCP server.
struct App::Parts {};

App::App() = default;
App::~App() = default;

std::unique_ptr<App> NewApp() {
  std::unique_ptr<App> a(new App());
  a->logger_ = &core::NewLogger();
  a->config_ = core::LoadConfig();
  a->emitter_ = std::make_shared<bridge::Emitter>();
  a->parts_ = std::make_unique<App::Parts>();
  return a;
}

void App::RegisterServices(bridge::Registry& registry) {
  registry.Add("App.Quit", [this]() { Quit(); });
}

core::Status App::ServiceStartup(core::Context ctx) {
  (void)ctx;
  logger_->Info("Velmora started successfully");
  return core::Ok();
}

core::Status App::ServiceShutdown() {
  logger_->Info("Velmora shutdown");
  return core::Ok();
}

void App::Quit() {
  if (quit_) quit_();
}

void App::SetQuitHandler(std::function<void()> fn) { quit_ = std::move(fn); }

void App::OnFilesDropped(const std::vector<std::string>& dropped, int x, int y) {
  std::vector<std::string> paths;
  for (const auto& p : dropped) {
    if (!p.empty()) paths.push_back(p);
  }
  logger_->Info("[dragdrop] WindowFilesDropped", {{"x", x}, {"y", y}, {"paths", paths}});
  if (!paths.empty()) {
    emitter_->Emit(bridge::events::kFileDrop, {{"x", x}, {"y", y}, {"paths", paths}});
  }
}

void App::OnWindowResized() { emitter_->Emit(bridge::events::kWindowResized, nullptr); }

void App::OnEventClientsChanged(size_t clients) { (void)clients; }

}  // namespace app
