#pragma once
// The session manager: the registry of open terminal sessions (local and SSH), the output
// forwarding of each session (events to the page, the output buffer), input routing with
// the session lock, the active tab, and flow control toward the terminal views.
//
// Locks: mu_ (reader/writer) guards the registry, the SSH clients, the active id and each
// session's status and lock flag; it is taken before any terminal's own lock. A session's
// output-buffer lock is never taken while mu_ is held. Events are emitted after mu_ is
// released, except "session:closed" in Disconnect.
#include <atomic>
#include <functional>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "bridge/emitter.h"
#include "connection/auth_prompts.h"
#include "connection/command_exec.h"
#include "connection/output_buffer.h"
#include "connection/providers.h"
#include "connection/ssh_client.h"
#include "core/context.h"
#include "core/logger.h"
#include "core/task_group.h"
#include "core/time_text.h"
#include "ssh/ssh_connection.h"
#include "terminal/terminal.h"

namespace connection {

inline constexpr const char* kStatusConnected = "connected";
inline constexpr const char* kStatusDisconnected = "disconnected";

// Size every new terminal starts at; the page resizes it to its view right after.
inline constexpr int kInitialCols = 120;
inline constexpr int kInitialRows = 40;

// The SSH client of a session: the one connection its terminal, SFTP and metrics share.
class SshConnectionClient final : public SshClient {
 public:
  explicit SshConnectionClient(std::shared_ptr<ssh::SshConnection> conn) : conn_(std::move(conn)) {}
  void Close() override { conn_->Close(); }
  std::shared_ptr<ssh::SshConnection> Connection() const override { return conn_; }

 private:
  const std::shared_ptr<ssh::SshConnection> conn_;
};

// Every way a session ends. Each session's ending is announced exactly once, with the first
// of these that happens to it.
enum class SessionEnding {
  kUserDisconnect,  // Disconnect (the tab was closed)
  kReplaced,        // ReconnectSSH put a new session in its place
  kCloseAll,        // CloseAll (the application quits)
  kConnectionLost,  // the SSH connection dropped or the remote shell ended
  kProcessExited,   // the local shell exited
};
const char* SessionEndingName(SessionEnding why);

// Hears about every session that ends, before the session's terminal and connection are
// closed (when the ending is the user's or the application's) or right after they ended by
// themselves. Per-session resources (file clients, metrics, AI and agent locks) hang here.
using EndingSubscriber = std::function<void(const std::string& session_id, SessionEnding why)>;

// One open tab, as GetSession hands it out (a copy; the terminal is shared).
struct Session {
  std::string id;
  Host host;
  std::shared_ptr<terminal::Terminal> terminal;
  std::string status;  // SessionStatus: "connected" or "disconnected"
  core::SysTime created_at{};
  std::shared_ptr<SshClient> ssh_client;
  bool locked = false;
};

// What a view needs to show a running session from scratch (a reloaded page, a second page):
// the kept output (raw, escapes included, so the screen redraws; the newest 4 MiB at most),
// the output total it ends at, the terminal's size and the session's status. Every
// "terminal:output:" event carries the output total after its data ("total"): events with a
// total at or below mark are already in data, the others are new. Taken under the output
// buffer's lock, which the forwarding task also holds while it counts each chunk, so no
// chunk is half in.
struct SessionSnapshot {
  std::string data;
  uint64_t mark = 0;
  int cols = kInitialCols;
  int rows = kInitialRows;
  std::string status;
};
void to_json(nlohmann::json& j, const SessionSnapshot& v);

struct ActiveSession {
  std::string id;
  terminal::SessionInfoData info;
  bool found = false;
};

class Manager {
 public:
  // Any of the pointers may be null (no events, no SSH). log defaults to the shared logger.
  // parent: the application's lifetime; Lifetime() and every forwarding task are under it.
  Manager(bridge::Emitter* emitter, std::shared_ptr<CredentialProvider> creds,
          std::shared_ptr<FingerprintStore> fingerprints, std::shared_ptr<HostProvider> hosts,
          core::Logger* log = nullptr, const core::Context& parent = core::Context::Background());
  ~Manager();  // CloseAll, then waits for every forwarding task
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  core::Result<std::string> ConnectLocal();
  // workdir: where the shell starts (a restored pane's folder); "" or a folder that is gone
  // starts it at home.
  core::Result<std::string> ConnectLocalWithShell(const std::string& shell,
                                                  const std::string& workdir = {});
  // Dials the host (credentials, jump hosts, trust on first use) and opens a shell on it:
  // "SSH 连接失败: %w", "创建终端失败: %w" (the connection is closed).
  core::Result<std::string> ConnectSSH(const core::Context& ctx, const Host& host);
  core::Result<std::string> OpenLocalForMCP(const std::string& shell);
  core::Result<std::string> OpenSSHForMCP(const core::Context& ctx, const Host& host);
  core::Result<std::string> ReconnectSSH(const std::string& old_id, const Host& host);
  core::Status Disconnect(const std::string& id);

  // Subscribers are registered while the application is built, before any session opens;
  // they run in the order registered, on the thread that ended the session, without any
  // lock of the manager held.
  void AddEndingSubscriber(EndingSubscriber fn);

  // The lock is read and the write made in one step, ordered against LockSession: typing that
  // found the session free reaches the terminal before an agent's command does, and typing
  // after the lock is held back (a lone Ctrl+C or Ctrl+D always passes). Errors: no such
  // session, or the terminal's own refusal.
  core::Result<InputOutcome> WriteInput(const std::string& id, std::string_view data,
                                        InputSource from);
  // WriteInput for the user (held-back input is not an error here) and for an agent.
  core::Status SendInput(const std::string& id, std::string_view data);
  core::Status SendInputFromMCP(const std::string& id, std::string_view data);
  void LockSession(const std::string& id);
  void UnlockSession(const std::string& id);
  bool IsSessionLocked(const std::string& id);
  // The user's own typing into a session: how many writes so far, and whether the last of
  // them left text after its last line end (an open line the shell has not run yet). An
  // agent's keys are only its own line while neither changed since its line began.
  struct UserLine {
    uint64_t inputs = 0;
    bool open = false;
  };
  UserLine UserLineState(const std::string& id);

  // Tail of the output buffer (max 0: all of it) without escape sequences.
  core::Result<std::string> RecentOutput(const std::string& id, int64_t max);
  // Bytes ever appended to the session's output buffer; a mark for OutputSince.
  core::Result<uint64_t> OutputTotal(const std::string& id);
  // Raw bytes appended after the mark (as far as the buffer still holds them).
  core::Result<std::string> OutputSince(const std::string& id, uint64_t mark);

  core::Result<SessionSnapshot> Snapshot(const std::string& id);

  // Runs a command in the background and answers its standard output and standard error
  // interleaved. Host "local" or empty: RunLocalCommand. Otherwise on a new exec channel of
  // the SSH connection of session_id, or else of any session of host_id: "主机没有活跃的 SSH
  // 连接，请先在终端中建立连接", "创建命令会话失败: %w", "命令执行失败: %w" (with the output).
  // The context ends the wait (the channel is closed, the output so far is kept).
  ExecResult ExecuteCommand(const core::Context& ctx, const std::string& host_id,
                            const std::string& session_id, const std::string& command);
  // Types the command and a carriage return into the session's terminal and answers what the terminal showed after it, escape sequences removed,
  // once it has gone quiet; see PtyExecTiming. "PTY 模式必须有打开的终端会话", "会话不存在或已
  // 断开", "写入 PTY 失败: %w", "PTY 等待输出超时（30s）——可能命令持续输出（top/tail -f）", or the
  // context's error, each with the output so far and the prompt flag. For the user's side
  // (the assistant) a session an agent holds refuses with kHeldByAgentText, decided in one
  // step with the write as WriteInput does; the agent's own runs pass its lock.
  ExecResult ExecuteCommandInPTY(const core::Context& ctx, const std::string& host_id,
                                 const std::string& session_id, const std::string& command,
                                 InputSource from);
  // /bin/sh -c command in this process's working directory and environment, killed when the
  // context ends: "本地命令执行失败: %w" with the output on any failure.
  static ExecResult RunLocalCommand(const core::Context& ctx, const std::string& command);
  // Replaces the clock of visible runs (tests shorten it); call before any run.
  void SetPtyExecTiming(const PtyExecTiming& timing);
  // A local session whose shell has started a program that holds the terminal (closing the
  // tab would end it); SSH sessions and unknown ids: false.
  bool IsBusy(const std::string& id);
  // A local session's working directory; "" for SSH sessions, unknown ids and ended shells.
  std::string WorkingDirectory(const std::string& id);

  // Resizes the terminal and remembers the size for Snapshot.
  core::Status ResizeTerminal(const std::string& id, int cols, int rows);
  void SignalReady(const std::string& id);
  std::optional<Session> GetSession(const std::string& id);
  std::vector<terminal::SessionInfoData> GetSessions();
  void SetActiveSession(const std::string& id);
  ActiveSession GetActiveSession();
  core::Result<std::shared_ptr<SshClient>> GetSSHClient(const std::string& id);
  void CloseAll();

  // Ends with the application: connections still being set up on its behalf (a server that
  // accepts TCP and then says nothing) give up when it ends, so quitting never waits on them.
  const core::Context& Lifetime() const { return lifetime_; }
  // Ends Lifetime(); called once the application is shutting down (and by the destructor).
  void CancelPending();
  // CancelPending, CloseAll, then waits for every forwarding task; a session opened later is
  // closed at once. The destructor does this.
  void Shutdown();

  // Verify-only connection test with typed secrets (saved ones fill an empty needed secret of
  // a saved host); stores no fingerprint for the host.
  core::Status TestSSH(const core::Context& ctx, const std::string& password,
                       const std::string& private_key, const std::string& passphrase,
                       const Host& host);
  // Stores the server's current host key as the trusted one of the host.
  core::Status TrustNewFingerprint(const Host& host, const std::string& expected = {});

  // Login questions of ConnectSSH, ReconnectSSH and TestSSH ("ssh:auth-prompt"), answered or
  // cancelled by the page.
  AuthPrompts& Prompts() { return prompts_; }

  // Flow control toward terminal views: a view mounted and subscribed (unacknowledged
  // count reset to 0), the view parsed that many more bytes of "data" output, the view is
  // gone. Unknown ids are ignored.
  // Several views may show one session (two pages on the same address). Attachments are
  // counted per session: flow control stays engaged until the last view detaches, and the
  // acknowledgements of every view count, so the fastest view governs. A slow or hidden
  // page never stalls the shell for the others; it lags behind in its own write queue.
  void AttachView(const std::string& id);
  void AckOutput(const std::string& id, uint64_t bytes);
  void DetachView(const std::string& id);
  // Every view is gone (the page went away): no session waits for acknowledgements.
  void DetachAllViews();

  // For the SSH connection set-up.
  CredentialProvider* Credentials() const { return creds_.get(); }
  FingerprintStore* Fingerprints() const { return fingerprints_.get(); }
  HostProvider* Hosts() const { return hosts_.get(); }

 protected:
  // Registers an opened terminal as a session and starts its forwarding. Returns the id.
  std::string Register(std::shared_ptr<terminal::Terminal> term, const Host& host,
                       std::shared_ptr<SshClient> ssh_client);

 private:
  const core::Context lifetime_;
  struct Entry {
    Session s;  // status and locked guarded by mu_
    int cols = kInitialCols;  // last size set (guarded by mu_)
    int rows = kInitialRows;
    int views = 0;  // attached views (guarded by mu_)
    std::shared_ptr<OutputBuffer> buffer = std::make_shared<OutputBuffer>();
    std::atomic<bool> ended{false};  // its ending was announced
    std::atomic<uint64_t> user_inputs{0};     // writes of the user's typing
    std::atomic<bool> user_line_open{false};  // the last of them left an open line
    // Held across a read of s.locked and the write it allows, and while the lock changes
    // (taken before mu_): a write that found the session free lands before the lock is
    // taken. Terminal writes only queue, so this is never held across a wait on the peer.
    std::mutex input_mu;
  };
  // Announces e's ending once (later calls do nothing); never with mu_ held.
  void AnnounceEnding(Entry& e, SessionEnding why);
  // Closes what a removed session held, outside mu_: closing never waits under the lock.
  void CloseRemoved(const std::shared_ptr<Entry>& e, std::shared_ptr<SshClient> client);
  void Forward(std::shared_ptr<Entry> e);
  void LogOutput(const std::string& id, const terminal::Output& item);
  void SetLock(const std::string& id, bool locked);
  std::shared_ptr<terminal::Terminal> FindTerminal(const std::string& id);
  std::shared_ptr<Entry> FindEntry(const std::string& id);
  void Emit(const std::string& name, const nlohmann::json& payload);

  bridge::Emitter* emitter_;
  std::shared_ptr<CredentialProvider> creds_;
  std::shared_ptr<FingerprintStore> fingerprints_;
  std::shared_ptr<HostProvider> hosts_;
  core::Logger& log_;
  AuthPrompts prompts_;  // its own lock; waits end with each login's context
  PromptFor PromptsFor(const core::Context& ctx);

  std::shared_mutex mu_;  // guards sessions_, ssh_clients_, active_id_, each Entry's status/locked
  std::map<std::string, std::shared_ptr<Entry>> sessions_;
  std::map<std::string, std::shared_ptr<SshClient>> ssh_clients_;
  std::string active_id_;
  PtyExecTiming pty_timing_;  // guarded by mu_

  std::mutex subscribers_mu_;  // guards subscribers_ (never held while one runs)
  std::vector<EndingSubscriber> subscribers_;

  // One forwarding task per session: it ends when the terminal's output stream closes (the
  // terminal was closed or ended by itself). Finished ones are joined as sessions open, the
  // rest at destruction, after every terminal was closed.
  core::TaskGroup forwarders_{lifetime_};
};

}  // namespace connection
