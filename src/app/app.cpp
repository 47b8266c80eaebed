#include "app/app.h"

#include <sys/stat.h>

#include <filesystem>

#include "app/mcp_ports.h"
#include "app/providers.h"
#include "bindings/connection_bind.h"
#include "bindings/host_bind.h"
#include "bindings/mcp_bind.h"
#include "bindings/settings_bind.h"
#include "bindings/terminal_bind.h"
#include "bindings/vault_bind.h"
#include "bridge/events.h"
#include "connection/session_manager.h"
#include "mcp/server.h"
#include "mcp/settings.h"
#include "store/database.h"
#include "store/host_repo.h"
#include "vault/vault.h"

namespace app {

// The managers and bound services, in construction order. The file manager, metrics
// collector, AI client and engine and MCP server take their places between the session
// manager and the bound services as they land.
struct App::Parts {
  std::unique_ptr<vault::Vault> vault;
  std::unique_ptr<connection::Manager> conn_mgr;
  std::unique_ptr<bindings::ConnectionBind> conn_bind;
  std::unique_ptr<bindings::TerminalBind> term_bind;
  std::unique_ptr<bindings::HostBind> host_bind;
  std::unique_ptr<bindings::VaultBind> vault_bind;
  std::unique_ptr<bindings::SettingsBind> settings_bind;
  // The agent endpoint (after the session manager: it drives its sessions).
  std::unique_ptr<mcp::RiskClassifier> mcp_risk;
  std::unique_ptr<mcp::ActivityLog> mcp_activity;
  std::unique_ptr<mcp::PtyExecutor> mcp_exec;
  std::unique_ptr<mcp::Server> mcp_srv;
  std::unique_ptr<bindings::McpBind> mcp_bind;

  // Sessions still open end before the parts their endings reach are gone.
  ~Parts() {
    if (conn_mgr) conn_mgr->CloseAll();
  }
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
  p.conn_mgr = std::make_unique<connection::Manager>(a->emitter_.get(), creds,
                                                     std::make_shared<dbFingerprintStore>(),
                                                     std::make_shared<dbHostProvider>());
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
  p.term_bind = std::make_unique<bindings::TerminalBind>(*p.conn_mgr);
  p.host_bind = std::make_unique<bindings::HostBind>(*p.vault);
  p.vault_bind = std::make_unique<bindings::VaultBind>(*p.vault);
  p.settings_bind = std::make_unique<bindings::SettingsBind>();
  core::BuildInfo b = core::GetBuildInfo();
  p.settings_bind->SetBuildInfo(b.version, b.git_commit, b.build_time);
  mcp::ServerOptions mcp_opts;
  mcp_opts.version = b.version;
  mcp_opts.ports.risk_policy = [] { return mcp::RiskPolicy(); };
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
  p.mcp_bind = std::make_unique<bindings::McpBind>(*p.mcp_srv);
  return a;
}

void App::RegisterServices(bridge::Registry& registry) {
  registry.Add("App.Quit", [this]() { Quit(); });
  parts_->conn_bind->Register(registry);
  parts_->term_bind->Register(registry);
  parts_->host_bind->Register(registry);
  parts_->vault_bind->Register(registry);
  parts_->settings_bind->Register(registry);
  parts_->mcp_bind->Register(registry);
}

core::Status App::ServiceStartup(core::Context ctx) {
  if (mcp::Enabled()) {
    if (auto st = parts_->mcp_srv->Start(ctx); !st) {
      logger_->Warn("MCP server 启动失败", {{"err", st.error().Message()}});
    }
  }
  logger_->Info("Velmora started successfully");
  return core::Ok();
}

core::Status App::ServiceShutdown() {
  if (parts_->mcp_srv) parts_->mcp_srv->Stop();
  if (parts_->conn_mgr) {
    parts_->conn_mgr->CancelPending();  // connections still being set up give up now
    parts_->conn_mgr->CloseAll();
  }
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

void App::OnWindowResized() { emitter_->Emit(bridge::events::kWindowResized, nullptr); }

void App::OnEventClientsChanged(size_t clients) {
  // With no page listening there is no view to acknowledge output: nothing may wait for one.
  if (clients == 0 && parts_->conn_mgr) parts_->conn_mgr->DetachAllViews();
}

}  // namespace app
