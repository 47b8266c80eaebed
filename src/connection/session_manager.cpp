/*
 * Runs the set of open terminal sessions, local or SSH, kept in sessions_ (and their SSH clients
 * in ssh_clients_) under mu_. Register adds a session and spawns a task that drains the terminal's
 * output, merges queued data chunks, appends them to the entry's OutputBuffer and emits them with
 * the running total. Disconnect, ReconnectSSH and CloseAll first remove entries under the lock,
 * then, with the lock released, announce the ending (at most once per entry, through its ended
 * flag) and close terminal and client. Input goes through WriteInput, which honours a session lock
 * held by the agent, and views attach and detach for flow control.
 */
#include "connection/session_manager.h"

#include <fmt/format.h>

#include "bridge/events.h"
#include "connection/ssh_client.h"
#include "connection/strip_ansi.h"
#include "terminal/local_terminal.h"
#include "terminal/ssh_terminal.h"

namespace connection {

namespace {

// Without the store adapters no saved host can be reached.
core::Error NoStore() { return core::Error("主机存储不可用"); }

// Upper bound of one merged "terminal:output:" event.
constexpr size_t kMergeMax = 256 * 1024;

core::Error NoSession(const std::string& id) { return core::Error(fmt::format("会话不存在: {}", id)); }

// Local sessions carry only id, name and type; port is 0 and the other listed fields are cleared.
Host LocalHost() {
  Host h;
  h.id = "local";
  h.name = "Local";
  h.type = "local";
  h.port = 0;
  h.auth_type.clear();
  h.tags.clear();
  h.ai_policy.clear();
  return h;
}

}  // namespace

// lifetime_ is a cancellable child of parent: ReconnectSSH dials with it, so CancelPending and
// Shutdown abort those dials; a null logger falls back to a new one.
Manager::Manager(bridge::Emitter* emitter, std::shared_ptr<CredentialProvider> creds,
                 std::shared_ptr<FingerprintStore> fingerprints,
                 std::shared_ptr<HostProvider> hosts, core::Logger* log,
                 const core::Context& parent)
    : lifetime_(core::Context::WithCancel(parent)),
      emitter_(emitter),
      creds_(std::move(creds)),
      fingerprints_(std::move(fingerprints)),
      hosts_(std::move(hosts)),
      log_(log ? *log : core::NewLogger()),
      prompts_(emitter) {}

PromptFor Manager::PromptsFor(const core::Context& ctx) {
  // The callback captures this and ctx, so it must not be called after the manager is gone; it
  // labels prompts with "address:port".
  return [this, ctx](const Host& h) {
    return prompts_.For(ctx, h.id, fmt::format("{}:{}", h.address, h.port));
  };
}

const char* SessionEndingName(SessionEnding why) {
  switch (why) {
    case SessionEnding::kUserDisconnect: return "disconnect";
    case SessionEnding::kReplaced: return "replaced";
    case SessionEnding::kCloseAll: return "close-all";
    case SessionEnding::kConnectionLost: return "connection-lost";
    case SessionEnding::kProcessExited: return "process-exited";
  }
  // Reached only for a value outside the enum; the log then shows an empty reason.
  return "";
}

void Manager::AddEndingSubscriber(EndingSubscriber fn) {
  std::lock_guard lk(subscribers_mu_);
  subscribers_.push_back(std::move(fn));
}

// Forward, Disconnect and CloseAll can all end the same entry; exchange lets only the first one
// notify. Subscribers are copied and called without subscribers_mu_ held, so a subscriber may add
// another one (which misses this ending) without deadlock.
void Manager::AnnounceEnding(Entry& e, SessionEnding why) {
  if (e.ended.exchange(true)) return;
  std::vector<EndingSubscriber> subs;
  {
    std::lock_guard lk(subscribers_mu_);
    subs = subscribers_;
  }
  log_.Info("session ended", {{"sessionID", e.s.id}, {"why", SessionEndingName(why)}});
  for (auto& fn : subs) fn(e.s.id, why);
}

void Manager::CloseRemoved(const std::shared_ptr<Entry>& e, std::shared_ptr<SshClient> client) {
  // Either argument may be null; the terminal closes before the SSH client under it.
  if (e) e->s.terminal->Close();
  if (client) client->Close();
}

Manager::~Manager() { Shutdown(); }

// Sessions close before the forwarding tasks are joined, since each task runs until its terminal's
// output ends.
void Manager::Shutdown() {
  CancelPending();
  CloseAll();
  forwarders_.CancelAndJoin();
}

void Manager::CancelPending() { lifetime_.Cancel(); }

void Manager::Emit(const std::string& name, const nlohmann::json& payload) {
  if (emitter_) emitter_->Emit(name, payload);
}

// ---- opening ---------------------------------------------------------------------------

core::Result<std::string> Manager::ConnectLocal() { return ConnectLocalWithShell(""); }

core::Result<std::string> Manager::ConnectLocalWithShell(const std::string& shell,
                                                        const std::string& workdir) {
  auto term = terminal::NewLocalTerminalWithShell(kInitialCols, kInitialRows, shell, workdir);
  if (!term) return core::FailWrap("创建本地终端失败", term.error());
  return Register(std::move(*term), LocalHost(), nullptr);
}

core::Result<std::string> Manager::ConnectSSH(const core::Context& ctx, const Host& host) {
  // All three store adapters are needed to dial; without any of them no connection is attempted.
  if (!creds_ || !fingerprints_ || !hosts_) return core::FailWrap("SSH 连接失败", NoStore());
  auto conn = DialHost(ctx, host, *creds_, *fingerprints_, *hosts_, PromptsFor(ctx));
  if (!conn) return core::FailWrap("SSH 连接失败", conn.error());
  auto term = terminal::NewSSHTerminal(host.id, host.name, *conn, kInitialCols, kInitialRows);
  if (!term) {
    (*conn)->Close();
    return core::FailWrap("创建终端失败", term.error());
  }
  // The same connection goes into the session and, wrapped, into ssh_clients_ so GetSSHClient can
  // hand it out.
  std::string id = Register(std::move(*term), host, std::make_shared<SshConnectionClient>(*conn));
  log_.Info("ssh session opened", {{"sessionID", id}, {"hostId", host.id}});
  return id;
}

core::Status Manager::TestSSH(const core::Context& ctx, const std::string& password,
                              const std::string& private_key, const std::string& passphrase,
                              const Host& host) {
  if (!creds_ || !fingerprints_ || !hosts_) return core::Fail(NoStore());
  return connection::TestSSH(ctx, password, private_key, passphrase, host, *creds_, *fingerprints_,
                             *hosts_, PromptsFor(ctx));
}

core::Status Manager::TrustNewFingerprint(const Host& host, const std::string& expected) {
  if (!fingerprints_) return core::Fail(NoStore());
  return connection::TrustNewFingerprint(host, *fingerprints_, expected);
}

core::Result<std::string> Manager::OpenLocalForMCP(const std::string& shell) {
  auto id = ConnectLocalWithShell(shell);
  if (!id) return id;
  // Unlike ConnectLocal, the MCP path announces the new session itself; if the session is already
  // gone again, no event goes out.
  if (auto t = FindTerminal(*id)) Emit(bridge::events::kSessionOpened, nlohmann::json(t->SessionInfo()));
  return id;
}

core::Result<std::string> Manager::OpenSSHForMCP(const core::Context& ctx, const Host& host) {
  auto id = ConnectSSH(ctx, host);
  if (!id) return id;
  if (auto t = FindTerminal(*id)) Emit(bridge::events::kSessionOpened, nlohmann::json(t->SessionInfo()));
  return id;
}

// The old session, if present, is removed, announced as replaced and closed before the new one is
// dialed; the result is a new session id. An unknown old_id only skips the removal.
core::Result<std::string> Manager::ReconnectSSH(const std::string& old_id, const Host& host) {
  std::shared_ptr<Entry> old;
  std::shared_ptr<SshClient> old_client;
  {
    std::unique_lock lk(mu_);
    if (auto it = sessions_.find(old_id); it != sessions_.end()) {
      old = it->second;
      sessions_.erase(it);
    }
    if (auto it = ssh_clients_.find(old_id); it != ssh_clients_.end()) {
      old_client = it->second;
      ssh_clients_.erase(it);
    }
  }
  if (old) AnnounceEnding(*old, SessionEnding::kReplaced);
  CloseRemoved(old, std::move(old_client));
  // Dialed with lifetime_, not a caller context, so only CancelPending or Shutdown stops it.
  return ConnectSSH(lifetime_, host);
}

// The session id comes from the terminal; a registered id that repeats replaces the earlier entry
// in both maps.
std::string Manager::Register(std::shared_ptr<terminal::Terminal> term, const Host& host,
                              std::shared_ptr<SshClient> ssh_client) {
  auto e = std::make_shared<Entry>();
  e->s.id = term->SessionInfo().id;
  e->s.host = host;
  e->s.terminal = std::move(term);
  e->s.status = kStatusConnected;
  e->s.created_at = core::Now();
  e->s.ssh_client = ssh_client;
  {
    std::unique_lock lk(mu_);
    sessions_[e->s.id] = e;
    if (ssh_client) ssh_clients_[e->s.id] = ssh_client;
  }
  // The forwarding task ends with the terminal's output, not with its context.
  forwarders_.Reap();
  if (!forwarders_.Spawn([this, e](const core::Context&) { Forward(e); })) {
    // The manager is being destroyed: nothing would forward this session's output.
    std::shared_ptr<SshClient> client;
    {
      std::unique_lock lk(mu_);
      sessions_.erase(e->s.id);
      if (auto it = ssh_clients_.find(e->s.id); it != ssh_clients_.end()) {
        client = it->second;
        ssh_clients_.erase(it);
      }
    }
    CloseRemoved(e, std::move(client));
  }
  return e->s.id;
}

// ---- output forwarding -----------------------------------------------------------------

void Manager::LogOutput(const std::string& id, const terminal::Output& item) {
  // Only the shape of the chunk: terminal output shows whatever the user opens (keys, tokens,
  // passwords echoed by programs) and the log file keeps it forever, so no content goes there.
  if (!log_.Enabled(core::Level::kDebug)) return;
  log_.Debug("terminal output", {{"sessionID", id}, {"type", item.type}, {"len", item.data.size()}});
}

// Runs on its own task until the terminal's stream ends. Data items go out merged; an event item
// met during merging is held and sent next, so order is kept. E.g. 10 bytes, then two waiting
// 5-byte chunks, then an exit event: one 20-byte data event, then the exit event.
void Manager::Forward(std::shared_ptr<Entry> e) {
  const std::string& id = e->s.id;
  const std::string output_event = bridge::events::kTerminalOutput + id;
  auto& stream = e->s.terminal->Read();
  std::optional<terminal::Output> held;  // an event item found while merging, next in line
  for (;;) {
    std::optional<terminal::Output> item = held ? std::exchange(held, std::nullopt) : stream.Receive();
    if (!item) break;
    LogOutput(id, *item);
    bool is_data = item->type == terminal::kOutputData;
    // Output that is already waiting goes out in the same event: under a flood thousands of
    // small reads become a few large events; a quiet shell's keystroke echo is not delayed.
    while (is_data && item->data.size() < kMergeMax) {
      auto next = stream.ReceiveFor(std::chrono::milliseconds(0));
      if (!next) break;
      LogOutput(id, *next);
      if (next->type != terminal::kOutputData) {
        held = std::move(next);
        break;
      }
      item->data += next->data;
    }
    // The total lets a view that started from a snapshot skip what it already shows.
    uint64_t total = is_data ? e->buffer->Append(item->data) : e->buffer->Total();
    Emit(output_event, nlohmann::json{{"sessionId", id},
                                      {"data", item->data},
                                      {"type", item->type},
                                      {"timestamp", core::Rfc3339Nano(item->timestamp)},
                                      {"total", total}});
    // Only event items end a session: a shell printing the same word is just output.
    if (!is_data && (item->data == terminal::kConnectionLost || item->data == terminal::kProcessExited)) {
      // Announced before the disconnect event, so subscribers stop their work first.
      AnnounceEnding(*e, item->data == terminal::kProcessExited ? SessionEnding::kProcessExited
                                                                : SessionEnding::kConnectionLost);
      Emit(bridge::events::kTerminalDisconnected + id,
           nlohmann::json{{"sessionId", id},
                          {"hostId", e->s.host.id},
                          {"hostName", e->s.host.name},
                          {"message", item->data == terminal::kProcessExited ? "本地终端进程已退出"
                                                                              : "连接已断开，请点击重新连接"}});
    }
  }
  // Marked disconnected only if this entry is still the one registered under the id; a removed or
  // replaced session is left alone.
  std::unique_lock lk(mu_);
  if (auto it = sessions_.find(id); it != sessions_.end() && it->second == e) {
    e->s.status = kStatusDisconnected;
  }
}

// ---- closing ---------------------------------------------------------------------------

core::Status Manager::Disconnect(const std::string& id) {
  // Fails for an unknown id; otherwise the session leaves both maps and stops being active before
  // anything is closed.
  std::shared_ptr<Entry> e;
  std::shared_ptr<SshClient> client;
  {
    std::unique_lock lk(mu_);
    auto it = sessions_.find(id);
    if (it == sessions_.end()) return core::Fail(NoSession(id));
    e = it->second;
    sessions_.erase(it);
    if (active_id_ == id) active_id_.clear();
    if (auto c = ssh_clients_.find(id); c != ssh_clients_.end()) {
      client = c->second;
      ssh_clients_.erase(c);
    }
  }
  // Subscribers first (metrics stop, the file client closes, waits end), then the session.
  AnnounceEnding(*e, SessionEnding::kUserDisconnect);
  CloseRemoved(e, std::move(client));
  // Sent last, after subscribers and the close, for views to drop the session.
  Emit(bridge::events::kSessionClosed, nlohmann::json{{"sessionId", id}});
  return core::Ok();
}

// The maps are swapped out so mu_ is held only briefly; every ending is announced before any
// terminal closes, and no per-session closed event is sent.
void Manager::CloseAll() {
  std::map<std::string, std::shared_ptr<Entry>> sessions;
  std::map<std::string, std::shared_ptr<SshClient>> clients;
  {
    std::unique_lock lk(mu_);
    sessions.swap(sessions_);
    clients.swap(ssh_clients_);
    active_id_.clear();
  }
  for (auto& [id, e] : sessions) AnnounceEnding(*e, SessionEnding::kCloseAll);
  for (auto& [id, e] : sessions) e->s.terminal->Close();
  for (auto& [id, c] : clients) c->Close();
}

// ---- input and lock --------------------------------------------------------------------

core::Status Manager::SendInput(const std::string& id, std::string_view data) {
  auto r = WriteInput(id, data, InputSource::kUser);
  if (!r) return core::Fail(r.error());
  return core::Ok();
}

core::Status Manager::SendInputFromMCP(const std::string& id, std::string_view data) {
  auto r = WriteInput(id, data, InputSource::kAgent);
  if (!r) return core::Fail(r.error());
  return core::Ok();
}

// The lock check and the write both run under the entry's input_mu, which SetLock also takes, so a
// lock change never falls between them. Agent input ignores the lock; a single Ctrl-C or Ctrl-D
// byte from the user passes it, any other user input is held back.
core::Result<InputOutcome> Manager::WriteInput(const std::string& id, std::string_view data,
                                               InputSource from) {
  const bool from_agent = from == InputSource::kAgent;
  log_.Debug("SendInput", {{"sessionID", id}, {"len", data.size()}, {"fromMCP", from_agent}});
  auto e = FindEntry(id);
  if (!e) return core::Fail(NoSession(id));
  const bool interrupt = data.size() == 1 && (data[0] == '\x03' || data[0] == '\x04');
  std::lock_guard in(e->input_mu);
  bool locked;
  {
    std::shared_lock lk(mu_);
    locked = e->s.locked;
  }
  if (locked && !from_agent && !interrupt) {
    log_.Debug("SendInput held back (session locked by MCP)", {{"sessionID", id}});
    return InputOutcome::kHeldByAgent;
  }
  if (!from_agent && !data.empty()) {
    // Noted before the write, so an agent's line that checks afterwards sees it.
    size_t end = data.find_last_of("\r\n\x03");
    bool open = end == std::string_view::npos || end + 1 < data.size();
    e->user_line_open.store(open);
    e->user_inputs.fetch_add(1);
  }
  if (auto st = e->s.terminal->Write(data); !st) return core::Fail(st.error());
  return InputOutcome::kWritten;
}

void Manager::SetLock(const std::string& id, bool locked) {
  auto e = FindEntry(id);
  if (!e) return;
  {
    // Typing already past its check lands first; typing after this sees the lock.
    std::lock_guard in(e->input_mu);
    // Lock order here, input_mu then mu_, is the same as in WriteInput, which keeps the two from
    // deadlocking.
    std::unique_lock lk(mu_);
    auto it = sessions_.find(id);
    // A session removed or replaced since FindEntry is left unchanged and no event is sent.
    if (it == sessions_.end() || it->second != e) return;
    e->s.locked = locked;
  }
  Emit(bridge::events::kTerminalLock + id,
       nlohmann::json{{"sessionId", id}, {"locked", locked}, {"reason", locked ? "ai" : ""}});
}

void Manager::LockSession(const std::string& id) { SetLock(id, true); }
void Manager::UnlockSession(const std::string& id) { SetLock(id, false); }

// An unknown id gives the default UserLine.
Manager::UserLine Manager::UserLineState(const std::string& id) {
  auto e = FindEntry(id);
  if (!e) return {};
  return UserLine{e->user_inputs.load(), e->user_line_open.load()};
}

bool Manager::IsSessionLocked(const std::string& id) {
  std::shared_lock lk(mu_);
  auto it = sessions_.find(id);
  return it != sessions_.end() && it->second->s.locked;
}

// ---- output buffer ---------------------------------------------------------------------

std::shared_ptr<Manager::Entry> Manager::FindEntry(const std::string& id) {
  std::shared_lock lk(mu_);
  auto it = sessions_.find(id);
  return it == sessions_.end() ? nullptr : it->second;
}

std::shared_ptr<terminal::Terminal> Manager::FindTerminal(const std::string& id) {
  auto e = FindEntry(id);
  return e ? e->s.terminal : nullptr;
}

core::Result<std::string> Manager::RecentOutput(const std::string& id, int64_t max) {
  auto e = FindEntry(id);
  if (!e) return core::Fail(NoSession(id));
  // Zero or a negative max means all kept output; the result has ANSI sequences stripped, unlike
  // OutputSince.
  return stripAnsi(e->buffer->Tail(max > 0 ? static_cast<size_t>(max) : 0));
}

core::Result<uint64_t> Manager::OutputTotal(const std::string& id) {
  auto e = FindEntry(id);
  if (!e) return core::Fail(NoSession(id));
  return e->buffer->Total();
}

core::Result<std::string> Manager::OutputSince(const std::string& id, uint64_t mark) {
  auto e = FindEntry(id);
  if (!e) return core::Fail(NoSession(id));
  return e->buffer->Since(mark);
}

void to_json(nlohmann::json& j, const SessionSnapshot& v) {
  j = nlohmann::json{{"data", v.data}, {"mark", v.mark}, {"cols", v.cols}, {"rows", v.rows},
                     {"status", v.status}};
}

namespace {

// Where a view may start replaying kept output. Once older output was dropped the copy may
// begin inside a character or an escape sequence: it then starts after the first line end
// (or, with none in reach, after any broken character), so the text stays valid UTF-8.
size_t ReplayStart(const std::string& data, bool trimmed) {
  // With nothing dropped the copy starts at the first byte ever written and is returned whole.
  if (!trimmed) return 0;
  constexpr size_t kLineSearch = 64 * 1024;
  size_t nl = data.find('\n');
  if (nl != std::string::npos && nl < kLineSearch) return nl + 1;
  size_t i = 0;
  while (i < data.size() && i < 4 && (static_cast<unsigned char>(data[i]) & 0xC0) == 0x80) ++i;
  return i;
}

}  // namespace

core::Result<SessionSnapshot> Manager::Snapshot(const std::string& id) {
  SessionSnapshot snap;
  std::shared_ptr<Entry> e;
  {
    std::shared_lock lk(mu_);
    auto it = sessions_.find(id);
    if (it == sessions_.end()) return core::Fail(NoSession(id));
    e = it->second;
    snap.cols = e->cols;
    snap.rows = e->rows;
    snap.status = e->s.status;
  }
  // The buffer's lock only after mu_ is released.
  auto copy = e->buffer->Snapshot();
  // mark is the total at the copy's end even when ReplayStart cut leading bytes, so data events
  // with a larger total continue right after it.
  snap.mark = copy.total;
  // Trimmed means more bytes were ever written than are kept.
  size_t from = ReplayStart(copy.data, copy.total > copy.data.size());
  snap.data = from == 0 ? std::move(copy.data) : copy.data.substr(from);
  return snap;
}

bool Manager::IsBusy(const std::string& id) {
  auto term = FindTerminal(id);
  return term && term->ForegroundBusy();
}

std::string Manager::WorkingDirectory(const std::string& id) {
  auto term = FindTerminal(id);
  return term ? term->WorkingDirectory() : std::string();
}

// ---- terminal control ------------------------------------------------------------------

core::Status Manager::ResizeTerminal(const std::string& id, int cols, int rows) {
  log_.Debug("ResizeTerminal called", {{"sessionID", id}, {"cols", cols}, {"rows", rows}});
  auto term = FindTerminal(id);
  if (!term) {
    log_.Debug("ResizeTerminal: session not found", {{"sessionID", id}});
    return core::Fail(NoSession(id));
  }
  auto st = term->Resize(cols, rows);
  if (!st) {
    log_.Debug("ResizeTerminal failed", {{"sessionID", id}, {"err", st.error().Message()}});
    return st;
  }
  // cols and rows are stored only after the terminal accepted them; Snapshot reports these values.
  std::unique_lock lk(mu_);
  if (auto it = sessions_.find(id); it != sessions_.end()) {
    it->second->cols = cols;
    it->second->rows = rows;
  }
  return st;
}

void Manager::SignalReady(const std::string& id) {
  auto term = FindTerminal(id);
  if (!term) {
    log_.Debug("SignalReady: session not found", {{"sessionID", id}});
    return;
  }
  term->SignalReady();
}

std::optional<Session> Manager::GetSession(const std::string& id) {
  std::shared_lock lk(mu_);
  auto it = sessions_.find(id);
  if (it == sessions_.end()) return std::nullopt;
  return it->second->s;
}

std::vector<terminal::SessionInfoData> Manager::GetSessions() {
  std::shared_lock lk(mu_);
  std::vector<terminal::SessionInfoData> out;
  out.reserve(sessions_.size());
  for (auto& [id, e] : sessions_) out.push_back(e->s.terminal->SessionInfo());
  return out;
}

// An empty id clears the active session; an id not registered is ignored and the old choice stays.
void Manager::SetActiveSession(const std::string& id) {
  std::unique_lock lk(mu_);
  if (id.empty()) {
    active_id_.clear();
  } else if (sessions_.count(id)) {
    active_id_ = id;
  }
}

ActiveSession Manager::GetActiveSession() {
  std::shared_lock lk(mu_);
  // An active id whose session is gone gives an empty result.
  if (active_id_.empty()) return {};
  auto it = sessions_.find(active_id_);
  if (it == sessions_.end()) return {};
  return ActiveSession{active_id_, it->second->s.terminal->SessionInfo(), true};
}

// Fails for local sessions and for SSH sessions already removed.
core::Result<std::shared_ptr<SshClient>> Manager::GetSSHClient(const std::string& id) {
  std::shared_lock lk(mu_);
  auto it = ssh_clients_.find(id);
  if (it == ssh_clients_.end()) return core::Fail(fmt::format("会话 {} 没有活跃的 SSH 连接", id));
  return it->second;
}

// ---- flow control ----------------------------------------------------------------------

void Manager::AttachView(const std::string& id) {
  // views counts attached views; each attach resets flow control, whatever other views had
  // pending.
  std::shared_ptr<terminal::Terminal> t;
  {
    std::unique_lock lk(mu_);
    auto it = sessions_.find(id);
    if (it == sessions_.end()) return;
    ++it->second->views;
    t = it->second->s.terminal;
  }
  // A new view starts from zero unacknowledged bytes: it never inherits another view's debt.
  t->EngageFlowControl();
}

void Manager::AckOutput(const std::string& id, uint64_t bytes) {
  if (auto t = FindTerminal(id)) t->AckOutput(bytes);
}

// The count never drops below zero, and flow control is released only when the last view leaves.
void Manager::DetachView(const std::string& id) {
  std::shared_ptr<terminal::Terminal> t;
  {
    std::unique_lock lk(mu_);
    auto it = sessions_.find(id);
    if (it == sessions_.end()) return;
    auto& views = it->second->views;
    if (views > 0) --views;
    if (views > 0) return;  // another view still acknowledges
    t = it->second->s.terminal;
  }
  t->ReleaseFlowControl();
}

// Resets every session's view count to zero and releases flow control on all of them, whatever
// their counts were.
void Manager::DetachAllViews() {
  std::vector<std::shared_ptr<terminal::Terminal>> terms;
  {
    std::unique_lock lk(mu_);
    for (auto& [id, e] : sessions_) {
      e->views = 0;
      terms.push_back(e->s.terminal);
    }
  }
  for (auto& t : terms) t->ReleaseFlowControl();
}

}  // namespace connection
