#include "app/runtime.h"

#include <pthread.h>
#include <signal.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "app/app.h"
#include "bridge/events.h"
#include "bridge/server.h"
#include "core/logger.h"
#include "core/paths.h"
#include "platform/instance_channel.h"
#include "platform/open_folder.h"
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

// ssh:// links waiting for the page: the one from the command line and those a second start
// handed over. The page takes them when it is ready (unlocked, hosts loaded) and on every
// "runtime:open-link" after that, so a link that arrives before the page listens is not lost.
class LinkInbox {
 public:
  void Push(SshLink link) {
    std::lock_guard lk(mu_);
    if (links_.size() < kMaxPending) links_.push_back(std::move(link));
  }
  std::vector<SshLink> Take() {
    std::lock_guard lk(mu_);
    return std::exchange(links_, {});
  }

 private:
  static constexpr size_t kMaxPending = 32;
  std::mutex mu_;  // guards links_
  std::vector<SshLink> links_;
};

void RegisterRuntime(bridge::Registry& r, platform::WindowShell* shell, QuitRequest& quit,
                     LinkInbox& links) {
  r.Add("Runtime.TakeOpenLinks", [&links]() {
    bridge::json out = bridge::json::array();
    for (const SshLink& l : links.Take()) {
      out.push_back({{"user", l.user}, {"host", l.host}, {"port", l.port}});
    }
    return out;
  });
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
  // Links in the window open in the desktop's browser. Only the window asks: in serve mode the
  // page is already in a browser, and a page must not make the server start programs.
  r.Add("Runtime.OpenUrl", [shell](std::string url) -> core::Status {
    if (!shell) return core::Fail("仅桌面窗口可打开链接");
    return platform::OpenWebLink(url);
  });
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

// What a second start's message asks of the running instance: "ping" (is anyone there),
// "focus" (show the window), or an ssh:// link to open. Answers "ok" or "error: ...".
std::string HandleInstanceMessage(std::string_view msg, platform::WindowShell* shell,
                                  LinkInbox& links, bridge::Emitter& emitter) {
  if (msg == "ping") return "ok";
  if (msg == "focus") {
    if (shell) shell->Present();
    return "ok";
  }
  auto link = ParseSshLink(msg);  // checked again: anything of this user's may write here
  if (!link) return "error: " + link.error().Message();
  links.Push(std::move(*link));
  emitter.Emit(bridge::events::kRuntimeOpenLink, bridge::json::object());
  if (shell) shell->Present();
  return "ok";
}

}  // namespace

int Run(const RunOptions& options) {
  // The access token is taken out of the environment before anything else runs: every
  // program started later (shells, the window's helpers) would inherit it.
  std::string serve_token;
  if (const char* tok = std::getenv("VELMORA_SERVE_TOKEN"); tok && *tok) serve_token = tok;
  ::unsetenv("VELMORA_SERVE_TOKEN");

  // One instance per data folder: a start with a link, or a window start, while an instance
  // runs hands over to it and ends. Serve mode without a link starts as asked.
  const std::string instance_socket = platform::InstanceSocketPath(core::GetDataDir());
  if (options.link || !options.serve) {
    std::string msg = options.link ? FormatSshLink(*options.link) : "focus";
    if (auto answer = platform::SendToInstance(instance_socket, msg, std::chrono::seconds(5))) {
      if (*answer == "ok") return 0;
      fmt::print(stderr, "velmora: {}\n", *answer);
      return 2;
    }
  }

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
  LinkInbox links;
  if (options.link) links.Push(*options.link);
  RegisterRuntime(registry, shell.get(), quit, links);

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

  // A second start reaches this instance from here on. Another serve instance on the same data
  // folder may hold the socket already: this one then runs without it.
  auto instance = platform::ListenForInstances(
      instance_socket, [&, s = shell.get(), a = app.get()](std::string_view msg) {
        return HandleInstanceMessage(msg, s, links, a->emitter());
      });
  if (!instance) {
    core::NewLogger().Warn("未监听实例套接字", {{"err", instance.error().Message()}});
  }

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

  if (instance) instance->reset();  // no handover reaches a closing app
  signal_waiter.request_stop();
  startup.Cancel();
  app->ServiceShutdown();
  app->emitter().Attach(nullptr);
  server->Stop();
  return status;
}

}  // namespace app
