/*
 * Exposes terminal-session operations to the page. Register binds each "ConnectionBind.*" name to
 * a method, and most methods forward straight to the connection manager. Two raw handlers check
 * the JSON argument shapes by hand because their trailing arguments are optional. Saved hosts are
 * read through LoadHost before any SSH connect, reconnect or trust step. The application's hooks
 * fire around those calls: history and last-connected time after ConnectSSH, and the disconnect
 * hooks before the manager closes a session. Local tabs never reach the host store, because
 * ReconnectSSH recognises them by their "local" host ids.
 */
#include "bindings/connection_bind.h"

#include <chrono>

#include "terminal/local_shells.h"

namespace bindings {

namespace {
// Host ids of local tabs carry this prefix before the shell id; "local:abc" reconnects with shell
// "abc".
constexpr std::string_view kLocalPrefix = "local:";
// How long listing a host's tmux sessions may take.
constexpr std::chrono::seconds kTmuxListLimit{10};

// Strips leading and trailing ASCII whitespace, and an all-space or empty string gives "". For "
// a b \n", b is 2 and the last non-space index is 4, so substr(2, 3) yields "a b".
std::string Trim(const std::string& s) {
  constexpr const char* kSpace = " \t\n\r\v\f";
  size_t b = s.find_first_not_of(kSpace);
  if (b == std::string::npos) return "";
  return s.substr(b, s.find_last_not_of(kSpace) - b + 1);
}
}  // namespace

ConnectionBind::ConnectionBind(connection::Manager& manager, Hooks hooks)
    : m_(manager), hooks_(std::move(hooks)) {}

void ConnectionBind::Register(bridge::Registry& r) {
  // (promptId, answers[], remember?): the answers go straight into wiped buffers, never into a
  // log. remember (a key file's passphrase kept in the vault) counts where the prompt offered it.
  r.AddRaw("ConnectionBind.AnswerAuthPrompt",
           [this](const bridge::json& args) -> core::Result<bridge::json> {
             // The count is checked first: anything other than an array of 2 or 3 elements is
             // refused, and a non-array is reported as 0 received.
             if (!args.is_array() || args.size() < 2 || args.size() > 3) {
               return core::Fail(fmt::format("参数个数不符: 需要 2 或 3 个, 收到 {} 个",
                                             args.is_array() ? args.size() : 0));
             }
             // A third element must be a real boolean; when it is absent, remember stays false.
             if (args.size() == 3 && !args[2].is_boolean()) {
               return core::Fail("参数 3 无法解析: not a boolean");
             }
             const bool remember = args.size() == 3 && args[2].get<bool>();
             if (!args[0].is_string()) return core::Fail("参数 1 无法解析: not a string");
             // The answer list is capped at ssh::kMaxAuthPrompts entries, and each entry must be a
             // string. One bad entry refuses the whole call before anything reaches the prompt
             // registry.
             if (!args[1].is_array() || args[1].size() > ssh::kMaxAuthPrompts) {
               return core::Fail("参数 2 无法解析: 需要至多 12 个文本的列表");
             }
             std::vector<core::SecretString> answers;
             for (const auto& a : args[1]) {
               if (!a.is_string()) return core::Fail("参数 2 无法解析: not a string");
               // Each answer is copied from the JSON straight into a SecretString, and the vector
               // is then moved into Answer.
               answers.emplace_back(a.get_ref<const std::string&>());
             }
             auto st =
                 m_.Prompts().Answer(args[0].get<std::string>(), std::move(answers), remember);
             // Errors from the prompt registry pass through unchanged; success answers the page
             // with JSON null.
             if (!st) return std::unexpected(st.error());
             return bridge::json(nullptr);
           });
  r.Add("ConnectionBind.CancelAuthPrompt",
        [this](std::string prompt_id) { return m_.Prompts().Cancel(prompt_id); });
  r.Add("ConnectionBind.ConnectLocal", [this]() { return ConnectLocal(); });
  r.Add("ConnectionBind.ConnectLocalShell",
        [this](std::string shell) { return ConnectLocalShell(shell); });
  r.Add("ConnectionBind.ConnectLocalIn", [this](std::string shell, std::string dir) {
    return ConnectLocalIn(shell, dir);
  });
  r.Add("ConnectionBind.ListTmuxSessions",
        [this](std::string id) { return ListTmuxSessions(id); });
  r.Add("ConnectionBind.ConnectSSH", [this](std::string host_id) { return ConnectSSH(host_id); });
  r.Add("ConnectionBind.Disconnect", [this](std::string id) { return Disconnect(id); });
  r.Add("ConnectionBind.GetSessions", [this]() { return GetSessions(); });
  r.Add("ConnectionBind.ListLocalShells", [this]() { return ListLocalShells(); });
  r.Add("ConnectionBind.ReconnectSSH",
        [this](std::string id, std::string host_id) { return ReconnectSSH(id, host_id); });
  r.Add("ConnectionBind.SignalSessionReady", [this](std::string id) { SignalSessionReady(id); });
  r.Add("ConnectionBind.TestConnection",
        [this](store::HostInput form) { return TestConnection(form); });
  // (hostId) or (hostId, expectedFingerprint): the second form trusts only the key that the
  // user was shown.
  r.AddRaw("ConnectionBind.TrustNewFingerprint",
           [this](const bridge::json& args) -> core::Result<bridge::json> {
             if (!args.is_array() || args.empty() || args.size() > 2) {
               return core::Fail(fmt::format("参数个数不符: 需要 1 或 2 个, 收到 {} 个",
                                             args.is_array() ? args.size() : 0));
             }
             for (size_t i = 0; i < args.size(); ++i) {
               // Only the second element may be null, which is read the same as leaving it out.
               if (!args[i].is_string() && !(i == 1 && args[i].is_null())) {
                 return core::Fail(fmt::format("参数 {} 无法解析: not a string", i + 1));
               }
             }
             // An absent or null fingerprint becomes "", the same value as the one-argument form's
             // default.
             std::string expected =
                 args.size() == 2 && args[1].is_string() ? args[1].get<std::string>() : "";
             auto st = TrustNewFingerprint(args[0].get<std::string>(), expected);
             if (!st) return std::unexpected(st.error());
             return bridge::json(nullptr);
           });
}

// The empty shell id makes the same request that ConnectLocalShell("") would.
core::Result<std::string> ConnectionBind::ConnectLocal() { return m_.ConnectLocalWithShell(""); }

core::Result<std::string> ConnectionBind::ConnectLocalShell(const std::string& shell_id) {
  return m_.ConnectLocalWithShell(shell_id);
}

core::Result<std::string> ConnectionBind::ConnectLocalIn(const std::string& shell_id,
                                                         const std::string& dir) {
  return m_.ConnectLocalWithShell(shell_id, dir);
}

core::Result<std::vector<connection::TmuxSession>> ConnectionBind::ListTmuxSessions(
    const std::string& session_id) {
  // Unknown ids fail. A session without an SSH client, such as a local one, has no remote tmux to
  // list and gets an empty list.
  auto s = m_.GetSession(session_id);
  if (!s) return core::Fail("会话不存在: " + session_id);
  if (!s->ssh_client) return std::vector<connection::TmuxSession>{};
  // The deadline is built from the manager's lifetime context plus kTmuxListLimit. Cancel is
  // called once the command has returned, whatever its outcome.
  core::Context ctx = core::Context::WithTimeout(m_.Lifetime(), kTmuxListLimit);
  auto r = m_.ExecuteCommand(ctx, s->host.id, session_id, std::string(connection::kTmuxListCommand));
  ctx.Cancel();
  // A failed run (no tmux, no server, a dropped link) lists nothing: there is nothing to offer.
  if (r.error) return std::vector<connection::TmuxSession>{};
  // Output of a successful run is parsed into sessions by ParseTmuxSessions.
  return connection::ParseTmuxSessions(r.output);
}

core::Result<connection::Host> ConnectionBind::LoadHost(const std::string& host_id) {
  // Both failures are wrapped under the same "主机不存在" message: the manager has no host store, or
  // the store has no such host.
  if (!m_.Hosts()) return core::FailWrap("主机不存在", core::Error("主机存储不可用"));
  auto host = m_.Hosts()->GetHost(host_id);
  if (!host) return core::FailWrap("主机不存在", host.error());
  return host;
}

core::Result<std::string> ConnectionBind::ConnectSSH(const std::string& host_id) {
  auto host = LoadHost(host_id);
  if (!host) return std::unexpected(host.error());
  // The dial is tied to the manager's lifetime context, not to the bridge call.
  auto id = m_.ConnectSSH(m_.Lifetime(), *host);
  if (!id) {
    // A failure is recorded with the error's message, and the last-connected time is left
    // untouched. Each hook is optional and skipped when empty.
    if (hooks_.record_history) hooks_.record_history(host_id, "failed", id.error().Message());
    return id;
  }
  // On success, the last-connected time is set before the "success" entry is written, and the new
  // session id is returned.
  if (hooks_.touch_last_connected) hooks_.touch_last_connected(host_id);
  if (hooks_.record_history) hooks_.record_history(host_id, "success", "");
  return id;
}

core::Status ConnectionBind::Disconnect(const std::string& session_id) {
  // Hooks run in vector order and before the manager's Disconnect, and empty entries are skipped.
  // The manager's status is returned whatever the hooks did.
  for (auto& fn : hooks_.before_disconnect) {
    if (fn) fn(session_id);
  }
  return m_.Disconnect(session_id);
}

std::vector<terminal::SessionInfoData> ConnectionBind::GetSessions() { return m_.GetSessions(); }

std::vector<terminal::ShellDescriptor> ConnectionBind::ListLocalShells() {
  return terminal::listLocalShells();
}

core::Result<std::string> ConnectionBind::ReconnectSSH(const std::string& session_id,
                                                       const std::string& host_id) {
  // A local tab opens a new local session; the old (dead) one stays registered.
  if (host_id == "local") return m_.ConnectLocalWithShell("");
  // For example, "local:abc" opens a new local session with shell "abc". session_id is not used
  // for either local form.
  if (host_id.starts_with(kLocalPrefix)) {
    return m_.ConnectLocalWithShell(host_id.substr(kLocalPrefix.size()));
  }
  // Any other id is treated as a saved SSH host and handed to the manager's ReconnectSSH together
  // with session_id.
  auto host = LoadHost(host_id);
  if (!host) return std::unexpected(host.error());
  return m_.ReconnectSSH(session_id, *host);
}

core::Status ConnectionBind::TestConnection(const store::HostInput& form) {
  connection::Host host;
  // The form is copied into an unsaved SSH host. Name, address, username and identity file are
  // trimmed, while the secrets are passed through as typed.
  host.type = store::kHostTypeSSH;
  host.id = form.id;
  host.name = Trim(form.name);
  host.address = Trim(form.address);
  host.username = Trim(form.username);
  // The checks run after trimming, so an address of only spaces is refused.
  if (host.address.empty()) return core::Fail("请输入主机地址");
  if (host.username.empty()) return core::Fail("请输入用户名");
  // A port of 0 becomes 22.
  host.port = form.port == 0 ? 22 : form.port;
  host.auth_type = form.auth_type;
  host.jump_host = form.jump_host;
  host.identity_file = Trim(form.identity_file);
  // The secrets are passed to TestSSH as separate arguments rather than being stored on the host.
  return m_.TestSSH(m_.Lifetime(), form.password, form.private_key, form.passphrase, host);
}

core::Status ConnectionBind::TrustNewFingerprint(const std::string& host_id,
                                                 const std::string& expected) {
  auto host = LoadHost(host_id);
  if (!host) return std::unexpected(host.error());
  // expected is forwarded untouched; "" is the one-argument form.
  return m_.TrustNewFingerprint(*host, expected);
}

void ConnectionBind::SignalSessionReady(const std::string& session_id) {
  // Forwards the ready signal for session_id to the manager; nothing is returned to the page.
  m_.SignalReady(session_id);
}

}  // namespace bindings
