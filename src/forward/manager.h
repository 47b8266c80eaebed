#pragma once
// Running port forwards: each started rule owns an SSH connection to its host (dialled
// through the app's HostDialer: credentials, trust, jump hosts), a listener here (local,
// dynamic) or on the server (remote), and the streams it carries; it keeps running without
// any terminal of the host until stopped. A dropped connection is dialled again with back-off
// (1 s doubling to 60 s, reset after a minute up) while the listener stays bound and new
// clients are refused at once. Every change of a forward's state, and its traffic at most once
// a tick, is announced as "forward:status".
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "bridge/emitter.h"
#include "core/context.h"
#include "core/error.h"
#include "core/task_group.h"
#include "core/time_text.h"
#include "ssh/ssh_connection.h"
#include "store/forward_repo.h"

namespace forward {

inline constexpr const char* kStateStarting = "starting";
inline constexpr const char* kStateActive = "active";
inline constexpr const char* kStateReconnecting = "reconnecting";
inline constexpr const char* kStateStopped = "stopped";
inline constexpr const char* kStateFailed = "failed";

struct ForwardStatus {
  std::string id;
  std::string host_id;
  std::string kind;
  std::string state;
  std::string error;    // the last error; empty when none
  std::string address;  // where clients connect ("127.0.0.1:8080"; on the server for remote)
  int64_t connections = 0;
  uint64_t bytes_in = 0;   // toward the clients
  uint64_t bytes_out = 0;  // from the clients
  core::SysTime since{};   // when the state began
};
// Keys: id, hostId, kind, state, error, address, connections, bytesIn, bytesOut, since.
void to_json(nlohmann::json& j, const ForwardStatus& v);

// Reaches a saved host over SSH; the app implements it.
class HostDialer {
 public:
  virtual ~HostDialer() = default;
  virtual core::Result<std::shared_ptr<ssh::SshConnection>> Dial(const core::Context& ctx,
                                                                 const std::string& host_id) = 0;
};

struct Options {
  size_t max_connections = 256;  // streams and handshakes per forward; more are refused
  std::chrono::milliseconds handshake_timeout{10'000};  // a SOCKS client that stays silent
  std::chrono::milliseconds backoff_min{1'000};
  std::chrono::milliseconds backoff_max{60'000};
  std::chrono::milliseconds backoff_reset{60'000};  // up this long: the back-off starts over
  std::chrono::milliseconds tick{1'000};            // traffic reports at most this often
  // True while the app is locked: nothing new starts (running forwards go on).
  std::function<bool()> locked;
};

class Manager {
 public:
  Manager(const core::Context& parent, bridge::Emitter* emitter, std::shared_ptr<HostDialer> dialer,
          Options opts = {});
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // Starts the saved rule (a running one is left as it is; a failed one starts over).
  // Errors: the rule's lookup ("转发规则不存在: <id>"), the rule's check, "已锁定:
  // 解锁后才能启动转发" (code vault_locked). What happens after the start is told by
  // "forward:status".
  core::Status Start(const std::string& id);
  // Stops it: listener first, then its streams and connection; waits until they are closed.
  // Stopping a forward that is not running is no error.
  core::Status Stop(const std::string& id);
  // Every forward that is not stopped (running, reconnecting or failed).
  std::vector<ForwardStatus> ListActive();
  std::optional<ForwardStatus> StatusOf(const std::string& id);
  // Starts the rules marked autoStart that are not running (the app calls it on unlock).
  void StartAutoRules();
  // The host is gone: its forwards stop.
  void StopHost(const std::string& host_id);
  // Quit: every listener closes first, then every stream and connection. Idempotent.
  void Shutdown();

 private:
  struct Running;
  core::Status StartRule(store::ForwardRule rule, bool automatic);
  void Run(const std::shared_ptr<Running>& r, const core::Context& ctx);
  // Accepts waiting clients and hands them on (conn) or refuses them (conn null).
  void AcceptClients(const std::shared_ptr<Running>& r,
                     const std::shared_ptr<ssh::SshConnection>& conn);
  void Handshake(const std::shared_ptr<Running>& r, const std::shared_ptr<ssh::SshConnection>& conn,
                 int fd, const core::Context& ctx);
  void SetState(Running& r, const char* state, std::string error);
  void Report(Running& r, bool force);
  ForwardStatus Snapshot(Running& r);

  bridge::Emitter* emitter_;
  std::shared_ptr<HostDialer> dialer_;
  Options opts_;
  core::TaskGroup group_;

  std::mutex mu_;  // guards forwards_ and shut_
  std::map<std::string, std::shared_ptr<Running>> forwards_;
  bool shut_ = false;
};

}  // namespace forward
