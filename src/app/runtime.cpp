#include "app/runtime.h"

#include <pthread.h>
#include <signal.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "app/app.h"
#include "bridge/server.h"
#include "platform/window.h"

namespace app {
namespace {

// A one-shot quit request shared by signals, App.Quit, Runtime.Quit and the window's close
// button. With a window, quitting ends the window's main loop (which then returns from Run);
// without one, serve mode waits on the latch.
class QuitRequest {
 public:
  explicit QuitRequest(platform::WindowShell* shell) : shell_(shell) {}
  void Request() {
    if (shell_) return shell_->Quit();
    {
      std::lock_guard lk(mu_);
      done_ = true;
    }
    cv_.notify_all();
  }
  // Serve mode: blocks until a quit was requested.
  void Wait() {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return done_; });
  }

 private:
  platform::WindowShell* const shell_;
  std::mutex mu_;  // guards done_
  std::condition_variable cv_;
  bool done_ = false;
};

void RegisterRuntime(bridge::Registry& r, platform::WindowShell* shell, QuitRequest& quit) {
  r.Add("Runtime.Environment", [shell]() { return bridge::json{{"window", shell != nullptr}}; });
  r.Add("Runtime.WindowMinimise", [shell]() {
    if (shell) shell->Minimise();
  });
  r.Add("Runtime.WindowToggleMaximise", [shell]() {
    if (shell) shell->ToggleMaximise();
  });
  r.Add("Runtime.WindowIsMaximised", [shell]() { return shell ? shell->IsMaximised() : false; });
  r.Add("Runtime.WindowStartDrag", [shell]() {
    if (shell) shell->StartDrag();
  });
  r.Add("Runtime.WindowClose", [&quit]() { quit.Request(); });
  r.Add("Runtime.Quit", [&quit]() { quit.Request(); });
}

// "启动失败:" and the cause on standard error, behind the usual date and time prefix.
void ReportStartFailure(const std::string& cause) {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &tm);
  fmt::print(stderr, "{} 启动失败:{}\n", stamp, cause);
}

}  // namespace

int Run(const RunOptions& options) {
  // The access token is taken out of the environment before anything else runs: every
  // program started later (shells, the window's helpers) would inherit it.
  std::string serve_token;
  if (const char* tok = std::getenv("VELMORA_SERVE_TOKEN"); tok && *tok) serve_token = tok;
  ::unsetenv("VELMORA_SERVE_TOKEN");

  // Signals are taken by one thread only; every thread started from here inherits the mask.
  // Children (shells) restore the default mask and dispositions before exec.
  sigset_t sigs;
  sigemptyset(&sigs);
  sigaddset(&sigs, SIGINT);
  sigaddset(&sigs, SIGTERM);
  sigaddset(&sigs, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &sigs, nullptr);
  signal(SIGPIPE, SIG_IGN);

  std::unique_ptr<platform::WindowShell> shell;
  if (!options.serve) {
    shell = platform::NewWindowShell();
    if (!shell) {
      ReportStartFailure("此构建没有桌面窗口，请使用 --serve");
      return 1;
    }
    if (auto st = shell->Init(); !st) {
      ReportStartFailure(st.error().Message());
      return 1;
    }
  }

  std::unique_ptr<App> app = NewApp();
  app->SetWindowShell(shell.get());
  QuitRequest quit(shell.get());

  bridge::Registry registry;
  app->RegisterServices(registry);
  RegisterRuntime(registry, shell.get(), quit);

  bridge::ServerOptions so;
  so.port = options.port;
  if (!serve_token.empty()) so.token = serve_token;
  auto server = std::make_shared<bridge::Server>(registry, so);
  if (auto st = server->Start(); !st) {
    ReportStartFailure(st.error().Message());
    return 1;
  }
  server->OnStreamClientsChanged([a = app.get()](size_t n) { a->OnEventClientsChanged(n); });
  // From here the application object exists: events reach the page.
  app->emitter().Attach(server);

  app->SetQuitHandler([&quit] { quit.Request(); });

  std::jthread signal_waiter([&](std::stop_token st) {
    while (!st.stop_requested()) {
      struct timespec ts {0, 200 * 1000 * 1000};
      siginfo_t info;
      if (sigtimedwait(&sigs, &info, &ts) > 0) {
        quit.Request();
        return;
      }
    }
  });

  core::Context startup = core::Context::WithCancel(core::Context::Background());
  app->ServiceStartup(startup);

  int status = 0;
  if (shell) {
    platform::WindowOptions wo;
    wo.url = server->Url();
#ifndef NDEBUG
    wo.dev_tools = true;
#endif
    platform::WindowEvents ev;
    ev.on_files_dropped = [a = app.get()](const std::vector<std::string>& p, int x, int y) {
      a->OnFilesDropped(p, x, y);
    };
    ev.on_resized = [a = app.get()] { a->OnWindowResized(); };
    if (auto st = shell->Run(wo, ev); !st) {
      ReportStartFailure(st.error().Message());
      status = 1;
    }
  } else {
    // The address carries the access token: it goes to standard output only, never the log.
    fmt::print("Velmora serving at {}\n", server->Url());
    std::fflush(stdout);
    quit.Wait();
  }

  signal_waiter.request_stop();
  startup.Cancel();
  app->ServiceShutdown();
  app->emitter().Attach(nullptr);
  server->Stop();
  return status;
}

}  // namespace app
