#include "app/app.h"

#include <sys/stat.h>

#include <cstdio>
#include <filesystem>

#include "ai/chat_client.h"
#include "ai/command_executor.h"
#include "ai/engine.h"
#include "ai/patterns.h"
#include "ai/risk.h"
#include "app/ai_wiring.h"
#include "app/forward_dialer.h"
#include "app/mcp_ports.h"
#include "app/providers.h"
#include "bindings/ai_bind.h"
#include "bindings/connection_bind.h"
#include "bindings/file_bind.h"
#include "bindings/forward_bind.h"
#include "bindings/host_bind.h"
#include "bindings/mcp_bind.h"
#include "bindings/monitor_bind.h"
#include "bindings/recording_bind.h"
#include "bindings/settings_bind.h"
#include "bindings/terminal_bind.h"
#include "bindings/update_bind.h"
#include "bindings/vault_bind.h"
#include "bindings/workspace_bind.h"
#include "bridge/events.h"
#include "connection/session_manager.h"
#include "core/paths.h"
#include "files/file_manager.h"
#include "mcp/policy.h"
#include "mcp/server.h"
#include "mcp/settings.h"
#include "monitor/collector.h"
#include "store/ai_repo.h"
#include "store/database.h"
#include "store/host_repo.h"
#include "vault/vault.h"

namespace app {

// The managers and bound services, in construction order. The file manager, metrics
// collector, AI client and engine and MCP server take their places between the session
// manager and the bound services as they land.
struct App::Parts {
  // The root of every lifetime below: each manager's own context (and the contexts of the
  // tasks and timers in its task group) is a child of this one.
  const core::Context root = core::Context::WithCancel(core::Context::Background());
  std::unique_ptr<vault::Vault> vault;
  std::unique_ptr<connection::Manager> conn_mgr;
  std::shared_ptr<files::Manager> file_mgr;
  std::unique_ptr<monitor::Collector> collector;
  std::unique_ptr<recording::Recorder> recorder;  // before the binds that point at it
  std::unique_ptr<bindings::RecordingBind> recording_bind;
  std::unique_ptr<bindings::ConnectionBind> conn_bind;
  std::unique_ptr<bindings::TerminalBind> term_bind;
  std::unique_ptr<bindings::HostBind> host_bind;
  std::unique_ptr<bindings::FileBind> file_bind;
  std::unique_ptr<bindings::MonitorBind> monitor_bind;
  std::unique_ptr<bindings::VaultBind> vault_bind;
  std::unique_ptr<bindings::SettingsBind> settings_bind;
  std::unique_ptr<bindings::WorkspaceBind> workspace_bind;
  // The assistant: the model client, the engine over its store, policy and session adapters,
  // and its bound service.
  std::unique_ptr<ai::Client> ai_client;
  std::unique_ptr<dbAiEngineStore> ai_store;
  std::unique_ptr<dbHostPolicyReader> ai_policy;
  std::unique_ptr<ai::SessionCommandExecutor> ai_executor;
  std::unique_ptr<ai::Engine> ai_engine;
  std::unique_ptr<bindings::AiBind> ai_bind;
  std::unique_ptr<update::Updater> updater;
  std::unique_ptr<bindings::UpdateBind> update_bind;
  // The agent endpoint (after the session manager: it drives its sessions).
  std::unique_ptr<mcp::RiskClassifier> mcp_risk;
  std::unique_ptr<mcp::ActivityLog> mcp_activity;
  std::unique_ptr<mcp::PtyExecutor> mcp_exec;
  std::unique_ptr<mcp::RiskPolicyState> mcp_policy;
  std::unique_ptr<mcp::Server> mcp_srv;
  std::unique_ptr<bindings::McpBind> mcp_bind;
  // Port forwards: connections of their own to saved hosts.
  std::unique_ptr<forward::Manager> fwd_mgr;
  std::unique_ptr<bindings::ForwardBind> fwd_bind;

  // Ends all background work, in this order (the one place that states it):
  //   1. the root context ends: connections being set up give up; transfers, remote writes,
  //      agent calls, update checks and downloads and metric measurements are cancelled; no
  //      timer (metrics ticks, update checks, agent heartbeats) arms again;
  //   2. forward listeners close, then their streams and connections;
  //   3. the agent endpoint stops: its calls (and their consent waits) end and are joined;
  //   4. periodic metrics stop and their measurements are joined;
  //   5. the assistant's running turns and its waits for the user end;
  //   6. the updater's check and download tasks are joined;
  //   7. every session closes (each ending reaches its metrics, SFTP client, assistant request
  //      and agent locks, in the order subscribed) and the forwarding tasks are joined.
  // Idempotent: the destructor runs it again for an application that never started.
  void Shutdown() {
    root.Cancel();
    if (fwd_mgr) fwd_mgr->Shutdown();
    if (mcp_srv) mcp_srv->Stop();
    if (collector) collector->Shutdown();
    if (ai_engine) ai_engine->Shutdown();
    if (updater) updater->Shutdown();
    if (conn_mgr) conn_mgr->Shutdown();
  }
  // Sessions still open end before the parts their endings reach are gone.
  ~Parts() { Shutdown(); }
};

App::App() = default;
App::~App() = default;

std::unique_ptr<App> NewApp() {
  std::unique_ptr<App> a(new App());
  a->logger_ = &core::NewLogger();
  a->config_ = core::LoadConfig();
  auto& p = *(a->parts_ = std::make_unique<App::Parts>());
  p.vault = std::make_unique<vault::Vault>();  // locked until the master password is entered
  a->emitter_ = std::make_shared<bridge::Emitter>();
  // The database file's folder: an override that does not exist yet is made here (private),
  // as the home default is by the directory rule.
  std::error_code ec;
  if (std::filesystem::create_directories(a->config_.data_dir, ec)) {
    ::chmod(a->config_.data_dir.c_str(), 0700);
  }
  if (auto st = store::Init(a->config_.db_path); !st) {
    a->logger_->Error("数据库初始化失败", {{"err", st.error().Message()}});
  }
  auto creds = std::make_shared<dbCredentialProvider>(*p.vault);
  auto fingerprints = std::make_shared<dbFingerprintStore>();
  auto host_provider = std::make_shared<dbHostProvider>();
  p.conn_mgr = std::make_unique<connection::Manager>(a->emitter_.get(), creds, fingerprints,
                                                     host_provider, nullptr, p.root);
  p.file_mgr = std::make_shared<files::Manager>(*p.conn_mgr, a->emitter_.get(), p.root);
  p.collector = std::make_unique<monitor::Collector>(*p.conn_mgr, a->emitter_.get(),
                                                     platform::NewSystemMetrics(), p.root);
  // Every ending of a session reaches, in this order: its metrics, its SFTP client, its
  // assistant request.
  p.collector->FollowSessionEndings();
  p.conn_mgr->AddEndingSubscriber([fm = std::weak_ptr<files::Manager>(p.file_mgr)](
                                      const std::string& sid, connection::SessionEnding) {
    if (auto m = fm.lock()) m->CloseSession(sid);
  });
  ai::CompilePatterns();
  // Commands that touch the database's folder rate critical (it holds the agent policy and
  // the vault's check values).
  ai::SetProtectedDataDir(a->config_.data_dir);
  p.ai_client = std::make_unique<ai::Client>();  // 300 s per request
  p.ai_store = std::make_unique<dbAiEngineStore>();
  p.ai_policy = std::make_unique<dbHostPolicyReader>();
  p.ai_executor = std::make_unique<ai::SessionCommandExecutor>(*p.conn_mgr);
  ai::Engine::Deps ai_deps;
  ai_deps.client = p.ai_client.get();
  ai_deps.vault = p.vault.get();
  ai_deps.store = p.ai_store.get();
  ai_deps.policy = p.ai_policy.get();
  ai_deps.executor = p.ai_executor.get();
  ai_deps.emitter = a->emitter_.get();
  p.ai_engine = std::make_unique<ai::Engine>(ai_deps);
  p.conn_mgr->AddEndingSubscriber(
      [engine = p.ai_engine.get()](const std::string& sid, connection::SessionEnding) {
        engine->CancelChat(sid);
      });
  bindings::ConnectionBind::Hooks conn_hooks;
  // Connection history is best effort: a failed write never fails the connection.
  conn_hooks.record_history = [](const std::string& host_id, const std::string& status,
                                 const std::string& error) {
    (void)store::AddConnHistory(host_id, status, error, 0);
  };
  conn_hooks.touch_last_connected = [](const std::string& host_id) {
    (void)store::TouchHostLastConnected(host_id);
  };
  p.conn_bind = std::make_unique<bindings::ConnectionBind>(*p.conn_mgr, std::move(conn_hooks));
  {
    // ~/.velmora/recordings; without a home folder, beside the data.
    auto home = core::HomeDir();
    std::string root = home ? core::JoinPath(core::JoinPath(*home, ".velmora"), "recordings")
                            : core::JoinPath(a->config_.data_dir, "recordings");
    p.recorder = std::make_unique<recording::Recorder>(*a->emitter_, root, p.conn_mgr->Lifetime());
    p.recording_bind = std::make_unique<bindings::RecordingBind>(*p.recorder);
  }
  p.term_bind = std::make_unique<bindings::TerminalBind>(*p.conn_mgr, p.recorder.get());
  p.host_bind = std::make_unique<bindings::HostBind>(*p.vault);
  p.file_bind = std::make_unique<bindings::FileBind>(*p.file_mgr);
  p.monitor_bind = std::make_unique<bindings::MonitorBind>(*p.collector);
  p.vault_bind = std::make_unique<bindings::VaultBind>(*p.vault);
  p.settings_bind = std::make_unique<bindings::SettingsBind>();
  p.workspace_bind = std::make_unique<bindings::WorkspaceBind>(
      (std::filesystem::path(a->config_.data_dir) / "workspace.json").string());
  p.ai_bind = std::make_unique<bindings::AiBind>(*p.ai_engine, *p.vault, *a->logger_);
  core::BuildInfo b = core::GetBuildInfo();
  p.settings_bind->SetBuildInfo(b.version, b.git_commit, b.build_time);
  update::Options update_opts;
  update_opts.quit = [raw = a.get()] { raw->Quit(); };
  p.updater = std::make_unique<update::Updater>(a->emitter_.get(), std::move(update_opts), p.root);
  p.update_bind = std::make_unique<bindings::UpdateBind>(*p.updater, b.version, [] {
    return update::InstallId().value_or(std::string());  // none when the store fails
  });
  mcp::ServerOptions mcp_opts;
  mcp_opts.version = b.version;
  mcp_opts.lifetime = p.root;
  // The policy lives in memory; a stored "auto" counts once the vault vouches for it.
  p.mcp_policy = std::make_unique<mcp::RiskPolicyState>(
      [v = p.vault.get()](std::string_view data) { return v->Mac("mcp_risk_policy", data); });
  p.mcp_policy->Load();
  mcp_opts.ports.risk_policy = [pol = p.mcp_policy.get()] { return pol->Get(); };
  mcp_opts.ports.locked = [v = p.vault.get()] { return v->IsLocked(); };
  p.mcp_risk = NewMcpRiskClassifier();
  p.mcp_activity = NewMcpActivityLog();
  p.mcp_exec = NewMcpPtyExecutor(*p.conn_mgr);
  mcp_opts.ports.classifier = p.mcp_risk.get();
  mcp_opts.ports.activity = p.mcp_activity.get();
  mcp_opts.ports.executor = p.mcp_exec.get();
  p.mcp_srv = std::make_unique<mcp::Server>(*p.conn_mgr, a->emitter_.get(), std::move(mcp_opts));
  p.conn_mgr->AddEndingSubscriber(
      [srv = p.mcp_srv.get()](const std::string& id, connection::SessionEnding) {
        srv->orchestrator().OnSessionEnded(id);  // its agent commands and consent waits end
      });
  // Locking ends every consent wait of the agents; unlocking checks the stored policy.
  p.vault->AddStateObserver([srv = p.mcp_srv.get(), pol = p.mcp_policy.get()](bool locked) {
    if (locked) {
      srv->orchestrator().OnLocked();
    } else {
      pol->OnUnlocked();
    }
  });
  p.mcp_bind = std::make_unique<bindings::McpBind>(*p.mcp_srv, *p.mcp_policy);
  forward::Options fwd_opts;
  fwd_opts.locked = [v = p.vault.get()] { return v->IsLocked(); };
  p.fwd_mgr = std::make_unique<forward::Manager>(
      p.root, a->emitter_.get(),
      std::make_shared<dbForwardDialer>(creds, fingerprints, host_provider), std::move(fwd_opts));
  p.fwd_bind = std::make_unique<bindings::ForwardBind>(*p.fwd_mgr);
  p.host_bind->SetOnHostDeleted([m = p.fwd_mgr.get()](const std::string& id) { m->StopHost(id); });
  // autoStart rules start when the vault is unlocked (it holds their hosts' credentials).
  p.vault->AddStateObserver([m = p.fwd_mgr.get()](bool locked) {
    if (!locked) m->StartAutoRules();
  });
  return a;
}

void App::RegisterServices(bridge::Registry& registry) {
  registry.Add("App.Quit", [this]() { Quit(); });
  parts_->conn_bind->Register(registry);
  parts_->term_bind->Register(registry);
  parts_->host_bind->Register(registry);
  parts_->file_bind->Register(registry);
  parts_->monitor_bind->Register(registry);
  parts_->ai_bind->Register(registry);
  parts_->vault_bind->Register(registry);
  parts_->settings_bind->Register(registry);
  parts_->workspace_bind->Register(registry);
  parts_->recording_bind->Register(registry);
  parts_->mcp_bind->Register(registry);
  parts_->update_bind->Register(registry);
  parts_->fwd_bind->Register(registry);
}

core::Status App::ServiceStartup(core::Context ctx) {
  // The updater's housekeeping first; its background checks end with ctx.
  const std::string version = core::GetBuildInfo().version;
  parts_->updater->StartupCheck(version);
  // Conversations the page created but never filled do not survive a restart.
  if (auto pruned = store::PruneEmptyAiConversations(); pruned && *pruned > 0) {
    std::printf("[startup] pruned %lld empty AI conversations\n", static_cast<long long>(*pruned));
    std::fflush(stdout);
  }
  parts_->updater->StartBackgroundLoop(ctx, version, update::InstallId().value_or(std::string()));
  if (mcp::Enabled()) {
    if (auto st = parts_->mcp_srv->Start(ctx); !st) {
      logger_->Warn("MCP server 启动失败", {{"err", st.error().Message()}});
    }
  }
  logger_->Info("Velmora started successfully");
  return core::Ok();
}

core::Status App::ServiceShutdown() {
  parts_->Shutdown();  // cancel the root, then join, in the order written there
  logger_->Info("Velmora shutdown");
  store::Close();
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

void App::SetWindowShell(platform::WindowShell* shell) {
  if (!shell) return;
  bindings::FilePickers pickers;
  pickers.open_files = [shell](const platform::FileDialogOptions& o) {
    return shell->OpenFiles(o);
  };
  pickers.choose_folder = [shell](const platform::FileDialogOptions& o) {
    return shell->ChooseFolder(o);
  };
  parts_->file_bind->SetPickers(std::move(pickers));
}

void App::OnWindowResized() { emitter_->Emit(bridge::events::kWindowResized, nullptr); }

void App::OnEventClientsChanged(size_t clients) {
  // With no page listening there is no view to acknowledge output: nothing may wait for one.
  if (clients == 0 && parts_->conn_mgr) parts_->conn_mgr->DetachAllViews();
}

}  // namespace app
