#pragma once
// The self-updater: asks the release service whether a newer version exists, keeps what it
// learned in the one-row update state, downloads and verifies the package, and installs it by
// replacing the executable and restarting into it.
//
// A download ends in one of these ways, each marked where it happens:
//   [done]      the package arrived and its SHA-256 matched: status "ready", "update:ready"
//   [failed]    transport, HTTP status, file or digest failure, or no digest announced:
//               status "failed", "update:failed" (the package file is deleted)
//   [cancelled] CancelDownload, a newer Download, or the updater's end: status "checked",
//               no event (the package file is deleted)
//
// Locks: mu_ guards the cached state, the verified package, the running download and the
// check in progress flag. It is never held across an HTTP exchange
// or a wait on a worker: a check marks itself running and works without it.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "bridge/emitter.h"
#include "core/context.h"
#include "core/error.h"
#include "core/task_group.h"
#include "core/timer.h"
#include "update/manifest_signature.h"

namespace update {

struct State {
  int64_t last_check = 0;  // Unix seconds of the last check attempt
  std::string latest_version;
  std::string latest_tag;
  std::string release_notes;
  std::string asset_url;
  int64_t asset_size = 0;
  std::string asset_sha256;
  // The asset's kind from the manifest ("installer" is refused here), stored with the state
  // so that a restart cannot forget a refusal. Not sent to the page.
  std::string asset_kind;
  std::string status = "idle";  // "idle", "checked", "ready", "failed"
  int64_t progress = 0;
  std::string error_message;
};
// Keys: lastCheck, latestVersion, latestTag, releaseNotes, assetUrl, assetSize, assetSha256,
// status, progress, errorMessage.
void to_json(nlohmann::json& j, const State& v);

// The settings key holding the release service's base address (scheme and host, no trailing
// "/"); VELMORA_UPDATE_URL overrides it.
inline constexpr const char* kBaseUrlSetting = "update_base_url";
inline constexpr const char* kDefaultBaseUrl = "https://updates.velmora.app";

// Bounds on what the release service sends.
inline constexpr size_t kMaxManifest = 64 * 1024;
inline constexpr size_t kMaxChangelog = 256 * 1024;
inline constexpr std::chrono::milliseconds kCheckTimeout{8000};

// This installation's id: a random UUID made on first use and kept in the settings
// ("install_id"); the release service counts installations by it. A failed read never makes
// a new one. Errors: the store's.
core::Result<std::string> InstallId();

struct Options {
  // Empty: the environment override, the setting, then the default.
  std::string base_url;
  // Empty: $XDG_CACHE_HOME or ~/.cache, then "Velmora/updates".
  std::string cache_dir;
  // Empty: the running program.
  std::string exe_path;
  // Ends the program after a successful Apply.
  std::function<void()> quit;
  // The package manager's marker (platform::kPackageMarker when empty; tests point elsewhere).
  std::string package_marker;
  // The keys a manifest's signature must verify under. Empty: the keys built into the program.
  std::vector<ReleaseKey> trusted_keys;
};

inline constexpr const char* kManagedByPackage = "请通过系统软件包管理器更新";

class Updater {
 public:
  // Checks and downloads run under a child of parent (the application's lifetime).
  Updater(bridge::Emitter* emitter, Options opts,
          const core::Context& parent = core::Context::Background());
  ~Updater();  // Shutdown()
  // [cancelled] for a running download; no check is armed again; joins every task.
  void Shutdown();
  Updater(const Updater&) = delete;
  Updater& operator=(const Updater&) = delete;

  // The cached state; the first use loads the row (created when missing).
  core::Result<State> Current();
  // One check against the release service. A failed check is no error: it sets lastCheck and
  // errorMessage and changes nothing else. Errors are the store's.
  core::Result<State> CheckNow(const std::string& current, const std::string& install_id);
  static bool HasUpdate(const std::string& current, const std::string& candidate);
  // Start-up housekeeping: clears an installed version from the state, removes leftovers of
  // an earlier install beside the executable, ages out the backup, writes the post-update
  // marker, sweeps old packages from the cache. File-system failures are ignored.
  void StartupCheck(const std::string& current);
  // First check after 30 s, then every 6 h, until ctx ends; "update:available" while a newer
  // version is known. Between checks nothing waits: a timer starts the next one.
  void StartBackgroundLoop(core::Context ctx, std::string current, std::string install_id);

  // "dpkg" when the package manager owns the running program: the updater then checks and
  // tells, but never downloads or replaces files that dpkg owns; empty otherwise.
  std::string ManagedBy() const;

  // Starts downloading the known package in the background: "无可下载资源，请先检查更新";
  // kManagedByPackage when the package manager owns the program; a package of a kind this
  // platform cannot install is refused (kInstallerRefused).
  core::Status Download();
  void CancelDownload();
  // Installs a package this program downloaded and verified, then quits; see the .cpp.
  core::Status Apply(const std::string& package);

  std::string CacheDir() const;
  std::string BaseUrl() const;

 private:
  core::Result<State> LoadRow();
  core::Status SaveRow(const State& s);
  void Cache(const State& s);  // mu_ held
  void CheckOnce(const std::string& current, const std::string& install_id);
  void RunDownload(uint64_t generation, core::Context ctx, std::string url, std::string sha256);
  // Arms the timer of the next background check (none once run has ended).
  void ArmCheck(const core::Context& run, std::chrono::milliseconds after,
                const std::string& current, const std::string& install_id);
  std::string ExePath() const;

  bridge::Emitter* emitter_;
  Options opts_;

  std::mutex mu_;  // see the top of this file
  std::condition_variable check_done_;
  bool checking_ = false;
  std::optional<State> cached_;
  std::string package_path_;               // the last verified download
  std::string package_sha256_;             // its digest, recorded at verification
  std::optional<core::Context> download_;  // the running download's cancel handle
  uint64_t generation_ = 0;                // of the newest download

  const core::Context lifetime_;
  core::TaskGroup tasks_{lifetime_};  // checks and downloads
  std::mutex timer_mu_;               // guards check_timer_ (never held while one is stopped)
  std::unique_ptr<core::Timer> check_timer_;
};

}  // namespace update
