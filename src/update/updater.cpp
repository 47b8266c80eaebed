/*
 * Keeps the program up to date against a release service. CheckNow fetches the version manifest,
 * refuses it unless its detached signature verifies, and records the newer version's asset in the
 * single update_state row. Download spawns RunDownload, which streams the asset into the cache
 * while hashing it and marks the row "ready" only when the digest matches; Apply checks the
 * package again, replaces the executable and leaves a shell script to restart the program. mu_
 * guards the cached row, the held package path and digest, the current download with its
 * generation, and the check flag. timer_mu_ guards the background timer, and lifetime_ cancels
 * every fetch and timer at Shutdown.
 */
#include "update/updater.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/evp.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "bridge/events.h"
#include "core/json_bounded.h"
#include "core/logger.h"
#include "core/paths.h"
#include "core/time_text.h"
#include "core/uuid.h"
#include "platform/self_update.h"
#include "store/database.h"
#include "store/errors.h"
#include "store/settings_repo.h"
#include "update/http_fetch.h"
#include "update/manifest.h"
#include "update/manifest_signature.h"
#include "update/version.h"

namespace update {

namespace fs = std::filesystem;

// asset_kind is stored in the row but is not part of this JSON.
void to_json(nlohmann::json& j, const State& v) {
  j = nlohmann::json{{"lastCheck", v.last_check},     {"latestVersion", v.latest_version},
                     {"latestTag", v.latest_tag},     {"releaseNotes", v.release_notes},
                     {"assetUrl", v.asset_url},       {"assetSize", v.asset_size},
                     {"assetSha256", v.asset_sha256}, {"status", v.status},
                     {"progress", v.progress},        {"errorMessage", v.error_message}};
}

namespace {

// Every downloaded package is named with this prefix, and FindCachedUpdate and Apply accept only
// names that start with it.
constexpr const char* kPackagePrefix = "Velmora-update-";
constexpr const char* kInstallerRefused =
    "此平台暂不支持安装程序（installer）类型的更新包，请手动下载安装";
constexpr const char* kInstallIdSetting = "install_id";

// Whether this program can install a package of the asset's kind: a plain executable only.
bool Installable(const std::string& kind) { return kind != "installer"; }
constexpr const char* kApplyScript = "velmora-apply.sh";
// Written beside the executable at startup while a backup younger than seven days is still
// present.
constexpr const char* kPostUpdateMarker = ".velmora-post-update-ok";
// A package larger than this is refused while it arrives (the program is tens of MiB).
constexpr int64_t kMaxPackage = int64_t{2} << 30;

int64_t NowUnix() { return core::UnixNanos(core::Now()) / 1'000'000'000; }

// Hex emits lowercase digits, so an expected digest written in uppercase still matches after this.
std::string Lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Incremental SHA-256 (OpenSSL).
class Sha256 {
 public:
  // Add may be called any number of times; Hex finalises the context and returns the digest of
  // everything added.
  Sha256() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr); }
  ~Sha256() { EVP_MD_CTX_free(ctx_); }
  void Add(std::string_view d) { EVP_DigestUpdate(ctx_, d.data(), d.size()); }
  std::string Hex() {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_DigestFinal_ex(ctx_, md, &n);
    std::string out;
    // Two lowercase hex digits per byte, so a SHA-256 digest is 64 characters.
    for (unsigned i = 0; i < n; ++i) out += fmt::format("{:02x}", md[i]);
    return out;
  }

 private:
  EVP_MD_CTX* ctx_;
};

core::Result<std::string> FileSha256(const std::string& path) {
  // "e" opens the file close-on-exec (a glibc extension), so a child started meanwhile does not
  // inherit the descriptor.
  FILE* f = std::fopen(path.c_str(), "rbe");
  if (!f) return core::Fail(fmt::format("open {}: {}", path, std::strerror(errno)));
  Sha256 h;
  char buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) h.Add(std::string_view(buf, n));
  // fread returns 0 both at end of file and on an error; ferror tells the two apart.
  bool err = std::ferror(f);
  std::fclose(f);
  if (err) return core::Fail(fmt::format("read {}: 读取失败", path));
  return h.Hex();
}

// The release notes, or empty on any failure (or when ctx ends first).
std::string FetchChangelog(const std::string& url, const core::Context* ctx) {
  if (url.empty()) return "";
  // Bounded like a check, by kCheckTimeout and at most kMaxChangelog bytes; an oversized or
  // non-200 answer gives no notes instead of failing the check.
  FetchRequest req{url, {{"Accept", "application/json"}}, kCheckTimeout, ctx};
  auto r = FetchSmall(req, kMaxChangelog);
  if (!r || r->over_limit || r->head.status != 200) return "";
  return ReleaseNotes(r->body);
}

// Forgets the announced release and any error and goes back to "idle"; last_check is kept.
void ClearKnownVersion(State& s) {
  s.latest_version.clear();
  s.latest_tag.clear();
  s.release_notes.clear();
  s.asset_url.clear();
  s.asset_size = 0;
  s.asset_sha256.clear();
  s.asset_kind.clear();
  s.status = "idle";
  s.progress = 0;
  s.error_message.clear();
}

// Uses POSIX single quotes, where each ' becomes '\'' (close, escaped quote, reopen), so it's
// turns into 'it'\''s'.
std::string ShellQuote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

// A file that stat cannot read counts as not old, so it is kept; ages are compared in whole
// seconds of mtime.
bool OlderThan(const fs::path& p, std::chrono::hours age) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return false;
  return NowUnix() - st.st_mtime > std::chrono::duration_cast<std::chrono::seconds>(age).count();
}

// The newest package in the cache (names "Velmora-update-*", files only); empty when none.
std::string FindCachedUpdate(const std::string& dir) {
  std::error_code ec;
  std::string best;
  int64_t best_time = 0;
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    // is_regular_file follows links, so links are excluded separately; a directory that cannot be
    // read leaves the loop empty and the result "".
    if (!e.is_regular_file(ec) || e.is_symlink(ec)) continue;
    std::string name = e.path().filename().string();
    if (name.rfind(kPackagePrefix, 0) == 0) names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  for (const auto& n : names) {
    struct stat st {};
    std::string p = dir + "/" + n;
    if (::stat(p.c_str(), &st) != 0) continue;
    int64_t t = int64_t(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
    // The newest modification time, in nanoseconds, wins; on a tie the earlier name in sorted
    // order stays, since only a strictly later time replaces it.
    if (best.empty() || t > best_time) {
      best = p;
      best_time = t;
    }
  }
  return best;
}

}  // namespace

core::Result<std::string> InstallId() {
  static std::mutex made_mu;  // one first use makes the id, a concurrent one reads it
  std::lock_guard lk(made_mu);
  auto stored = store::GetSetting(kInstallIdSetting);
  // A stored empty value is replaced by a fresh id, and a missing setting also gets one; any other
  // store error is returned without writing anything.
  if (stored && !stored->empty()) return *stored;
  if (!stored && !store::IsSettingNotFound(stored.error())) {
    return core::Fail(stored.error());
  }
  std::string id = core::NewUuid();
  if (auto st = store::SetSetting(kInstallIdSetting, id); !st) return core::Fail(st.error());
  return id;
}

// lifetime_ is a child of parent, so cancelling either one ends the fetches, downloads and timer
// chain this updater starts.
Updater::Updater(bridge::Emitter* emitter, Options opts, const core::Context& parent)
    : emitter_(emitter), opts_(std::move(opts)), lifetime_(core::Context::WithCancel(parent)) {}

Updater::~Updater() { Shutdown(); }

void Updater::Shutdown() {
  // Cancelling first makes ArmCheck, when called from a check still running, see run as done and
  // arm nothing new; it also aborts fetches in progress through their contexts.
  lifetime_.Cancel();  // [cancelled]
  std::unique_ptr<core::Timer> timer;
  {
    std::lock_guard lk(timer_mu_);
    timer = std::move(check_timer_);
  }
  timer.reset();  // a timer firing now has handed its check to tasks_ once this returns
  // Waits for the spawned checks and downloads to return, which they do once they find their
  // contexts ended.
  tasks_.CancelAndJoin();
}

bool Updater::HasUpdate(const std::string& current, const std::string& candidate) {
  return update::HasUpdate(current, candidate);
}

std::string Updater::BaseUrl() const {
  // Precedence: the options first, then VELMORA_UPDATE_URL, then the stored setting, then
  // kDefaultBaseUrl.
  std::string base = opts_.base_url;
  if (base.empty()) {
    const char* env = std::getenv("VELMORA_UPDATE_URL");
    if (env && *env) base = env;
  }
  if (base.empty()) {
    auto v = store::GetSetting(kBaseUrlSetting);
    if (v && !v->empty()) base = *v;
  }
  // Trailing slashes are then removed so that "/v1/version" joins with exactly one; a base ending
  // in "//" loses both.
  if (base.empty()) base = kDefaultBaseUrl;
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

std::string Updater::CacheDir() const {
  if (!opts_.cache_dir.empty()) return opts_.cache_dir;
  std::string base;
  const char* xdg = std::getenv("XDG_CACHE_HOME");
  // XDG_CACHE_HOME counts only when it is absolute. With neither it nor a home directory there is
  // no cache, and "" is returned, which callers treat as a failure or a reason to skip.
  if (xdg && *xdg == '/') {
    base = xdg;
  } else if (auto home = core::HomeDir(); home && !home->empty()) {
    base = core::JoinPath(*home, ".cache");
  } else {
    return "";
  }
  return core::JoinPath(core::JoinPath(base, "Velmora"), "updates");
}

std::string Updater::ExePath() const {
  if (!opts_.exe_path.empty()) return opts_.exe_path;
  auto p = platform::ExecutablePath();
  // "" when the path cannot be found; StartupCheck then skips its cleanup and Apply refuses.
  return p ? *p : "";
}

// Every call in this file holds mu_. The row has the fixed id 'singleton'; when it is absent, a
// default row is inserted and a default State is returned.
core::Result<State> Updater::LoadRow() {
  auto db = store::Handle();
  if (!db) return core::Fail(db.error());
  State s;
  bool found = false;
  auto st = (*db)->Query(
      "SELECT last_check, latest_version, latest_tag, release_notes, asset_url, asset_size, "
      "asset_sha256, status, progress, error_message, asset_kind FROM update_state "
      "WHERE id = 'singleton'",
      {}, [&](const store::Row& r) {
        found = true;
        s.last_check = r.Int(0);
        s.latest_version = r.Text(1);
        s.latest_tag = r.Text(2);
        s.release_notes = r.Text(3);
        s.asset_url = r.Text(4);
        s.asset_size = r.Int(5);
        s.asset_sha256 = r.Text(6);
        s.status = r.Text(7);
        s.progress = r.Int(8);
        s.error_message = r.Text(9);
        // Column indexes follow the SELECT list, with asset_kind last.
        s.asset_kind = r.Text(10);
        return core::Ok();
      });
  if (!st) return core::Fail(st.error());
  if (!found) {
    // OR IGNORE turns the insert into a no-op if the row exists by then.
    auto ins = (*db)->Run("INSERT OR IGNORE INTO update_state (id) VALUES ('singleton')");
    if (!ins) return core::Fail(ins.error());
  }
  return s;
}

// Upserts the singleton row, with the bound values in the column order of the INSERT list; every
// call in this file holds mu_.
core::Status Updater::SaveRow(const State& s) {
  auto db = store::Handle();
  if (!db) return core::Fail(db.error());
  auto r = (*db)->Run(
      "INSERT INTO update_state (id, last_check, latest_version, latest_tag, release_notes, "
      "asset_url, asset_size, asset_sha256, status, progress, error_message, asset_kind) "
      "VALUES ('singleton', ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) ON CONFLICT(id) DO UPDATE SET "
      "last_check = excluded.last_check, latest_version = excluded.latest_version, "
      "latest_tag = excluded.latest_tag, release_notes = excluded.release_notes, "
      "asset_url = excluded.asset_url, asset_size = excluded.asset_size, "
      "asset_sha256 = excluded.asset_sha256, status = excluded.status, "
      "progress = excluded.progress, error_message = excluded.error_message, "
      "asset_kind = excluded.asset_kind",
      {s.last_check, s.latest_version, s.latest_tag, s.release_notes, s.asset_url, s.asset_size,
       s.asset_sha256, s.status, s.progress, s.error_message, s.asset_kind});
  if (!r) return core::Fail(r.error());
  return core::Ok();
}

// The caller holds mu_. Current, Download, RunDownload and Apply read this copy before they read
// the database.
void Updater::Cache(const State& s) { cached_ = s; }

core::Result<State> Updater::Current() {
  std::lock_guard lk(mu_);
  // Once a row is cached, Current does not read the database again.
  if (cached_) return *cached_;
  auto s = LoadRow();
  if (!s) return s;
  Cache(*s);
  return *s;
}

// On a failed fetch, signature or decode, the known release stays and only last_check and
// error_message change. A newer version replaces the asset fields and sets "checked"; otherwise
// the known release and any held package are forgotten.
core::Result<State> Updater::CheckNow(const std::string& current, const std::string& install_id) {
  // One check at a time: a second caller waits for the running one (without holding mu_
  // while either talks to the service) and then makes its own.
  {
    std::unique_lock lk(mu_);
    check_done_.wait(lk, [&] { return !checking_; });
    checking_ = true;
  }
  struct Done {
    Updater& u;
    ~Done() {
      {
        std::lock_guard lk(u.mu_);
        u.checking_ = false;
      }
      u.check_done_.notify_all();
    }
  } done{*this};

  auto row = [&] {
    std::lock_guard lk(mu_);
    // mu_ is locked only for this read, so it stays free during the network calls below.
    return LoadRow();
  }();
  if (!row) return row;
  State s = *row;

  // The same query goes to /v1/version and to /v1/version.sig, so the signature belongs to the
  // same selection.
  const std::string query = fmt::format("?channel={}&os={}&arch={}&current={}", "stable",
                                        "linux", TargetArch(), UrlEncode(current));
  const std::string url = BaseUrl() + "/v1/version" + query;
  FetchRequest req{url,
                   {{"X-Velmora-Version", current},
                    {"X-Velmora-Install-Id", install_id},
                    {"Accept", "application/json"}},
                   kCheckTimeout,
                   &lifetime_};
  core::Result<Manifest> manifest = [&]() -> core::Result<Manifest> {
    auto r = FetchSmall(req, kMaxManifest);
    if (!r) return core::Fail(r.error());
    if (r->head.status != 200) return core::Fail(fmt::format("HTTP {}", r->head.status));
    if (r->over_limit) {
      return core::Fail(fmt::format("manifest 解析失败: 超过 {} 字节", kMaxManifest));
    }
    // The signature beside the manifest is checked before anything in it is believed.
    FetchRequest sig_req{BaseUrl() + "/v1/version.sig" + query, {}, kCheckTimeout, &lifetime_};
    auto sig = FetchSmall(sig_req, kMaxSignatureText);
    std::string why;
    // A missing signature is refused with the same text as a wrong one; only the log tells the two
    // apart.
    if (!sig || sig->head.status != 200 || sig->over_limit) {
      why = !sig ? sig.error().Message() : fmt::format("HTTP {}", sig->head.status);
      core::NewLogger().Warn("更新清单签名缺失", {{"err", why}});
      return core::Fail(std::string(kBadManifestSignature));
    }
    if (auto st = VerifyManifestSignature(
            r->body, sig->body,
            opts_.trusted_keys.empty() ? BuiltInReleaseKeys() : opts_.trusted_keys, &why); !st) {
      core::NewLogger().Warn("更新清单签名无效", {{"err", why}});
      return core::Fail(st.error());
    }
    auto m = DecodeManifest(r->body);
    if (!m) return m;
    // A manifest whose "latest" is null or absent decodes to empty fields and is refused here.
    if (m->version.empty()) return core::Fail("manifest 缺少 version 字段");
    return m;
  }();
  std::string notes;
  // The changelog is fetched outside mu_ and only for a newer version; a failure there gives empty
  // notes, not a failed check.
  bool newer = manifest && HasUpdate(current, manifest->version);
  if (newer) notes = FetchChangelog(manifest->changelog_url, &lifetime_);

  std::lock_guard lk(mu_);
  s.last_check = NowUnix();
  if (!manifest) {
    // The error is stored cut to 1024 bytes and as valid UTF-8.
    s.error_message = core::Utf8Sanitize(core::Utf8CutPrefix(manifest.error().Message(), 1024));
  } else if (newer) {
    // The version is stored cut to 64 bytes, as both the version and the tag.
    s.latest_version = s.latest_tag =
        core::Utf8Sanitize(core::Utf8CutPrefix(manifest->version, 64));
    s.release_notes = notes;
    s.asset_url = manifest->url;
    s.asset_size = manifest->size;
    s.asset_sha256 = manifest->sha256;
    s.asset_kind = manifest->kind;
    s.status = "checked";
    s.progress = 0;
    s.error_message.clear();
  } else {
    // Not newer: a package downloaded for the earlier announcement can no longer be applied from
    // memory.
    ClearKnownVersion(s);
    package_path_.clear();
    package_sha256_.clear();
  }
  if (auto st = SaveRow(s); !st) return core::Fail(st.error());
  Cache(s);
  return s;
}

void Updater::CheckOnce(const std::string& current, const std::string& install_id) {
  auto s = CheckNow(current, install_id);
  // Only a successful check that left a version newer than current raises the event; failures are
  // already stored by CheckNow.
  if (!s || s->latest_version.empty() || !HasUpdate(current, s->latest_version)) return;
  if (emitter_) {
    emitter_->Emit(bridge::events::kUpdateAvailable, {{"latestVersion", s->latest_version},
                                                      {"assetSize", s->asset_size},
                                                      {"checkedAt", s->last_check}});
  }
}

void Updater::StartBackgroundLoop(core::Context ctx, std::string current, std::string install_id) {
  core::Context run = core::Context::WithCancel(ctx);
  // run ends with either ctx or lifetime_, and that stops the timer chain below.
  lifetime_.OnDone([run] { run.Cancel(); });
  ArmCheck(run, std::chrono::seconds(30), current, install_id);
}

// old is declared outside the locked block, so the replaced timer is destroyed only after
// timer_mu_ is released.
void Updater::ArmCheck(const core::Context& run, std::chrono::milliseconds after,
                       const std::string& current, const std::string& install_id) {
  std::unique_ptr<core::Timer> old;
  {
    std::lock_guard lk(timer_mu_);
    // Checked under timer_mu_: the destructor, which ends lifetime_ (and run) first, takes
    // the timer under it, so no timer is armed after that.
    if (run.Done()) return;
    old = std::move(check_timer_);
    // The timer only hands the check to a task: its callback runs on the deadline thread.
    check_timer_ = std::make_unique<core::Timer>(run, after, [this, run, current, install_id] {
      // Each firing runs one check on a task and then re-arms itself for six hours later; the
      // chain stops once run is done.
      tasks_.Spawn([this, run, current, install_id](const core::Context&) {
        CheckOnce(current, install_id);
        ArmCheck(run, std::chrono::hours(6), current, install_id);
      });
    });
  }
}

void Updater::StartupCheck(const std::string& current) {
  {
    std::lock_guard lk(mu_);
    auto row = LoadRow();
    // A stored version that is no longer newer than current, for example one that has since been
    // installed, is cleared.
    if (row && !row->latest_version.empty() && !HasUpdate(current, row->latest_version)) {
      ClearKnownVersion(*row);
      if (SaveRow(*row)) Cache(*row);
    }
  }
  std::string exe = ExePath();
  if (exe.empty()) return;
  std::error_code ec;
  // Leftovers of an interrupted install of this program (only its own names: the folder may
  // hold other programs).
  fs::remove(exe + ".new", ec);
  fs::remove(exe + ".bak.new", ec);
  fs::path dir = fs::path(exe).parent_path();
  std::string backup = exe + ".bak";
  if (fs::exists(backup, ec)) {
    // A backup older than seven days is removed and the startup cleanup ends there. Otherwise the
    // marker is written with the current Unix time in seconds, and the result of that write is
    // ignored.
    if (OlderThan(backup, std::chrono::hours(24 * 7))) {
      fs::remove(backup, ec);
      return;  // the cache is swept on the next start
    }
    (void)platform::WriteFileSynced((dir / kPostUpdateMarker).string(), std::to_string(NowUnix()),
                                    0644);
  }
  std::string cache = CacheDir();
  if (cache.empty()) return;
  // Created so the sweep and later downloads find it. Files older than 30 days are removed;
  // subdirectories are left alone.
  fs::create_directories(cache, ec);
  for (const auto& e : fs::directory_iterator(cache, ec)) {
    std::error_code ec2;
    if (e.is_directory(ec2)) continue;
    if (OlderThan(e.path(), std::chrono::hours(24 * 30))) fs::remove(e.path(), ec2);
  }
}

std::string Updater::ManagedBy() const {
  // Non-empty when a package manager owns the executable; Download and Apply then refuse.
  return platform::PackageManagerOwning(
      ExePath(), opts_.package_marker.empty() ? platform::kPackageMarker : opts_.package_marker);
}

// Starts a download and returns at once; the outcome arrives through the stored status and the
// progress, failed and ready events.
core::Status Updater::Download() {
  if (!ManagedBy().empty()) return core::Fail(kManagedByPackage);
  tasks_.Reap();
  uint64_t gen;
  core::Context ctx = core::Context::WithCancel(lifetime_);
  std::string url, sha;
  {
    std::lock_guard lk(mu_);
    auto row = cached_ ? core::Result<State>(*cached_) : LoadRow();
    if (!row) return core::Fail(row.error());
    if (row->asset_url.empty()) return core::Fail("无可下载资源，请先检查更新");
    // Nothing is fetched that could never be installed (and so never marked ready).
    if (!Installable(row->asset_kind)) return core::Fail(kInstallerRefused);
    // Starting again cancels the earlier download. The generation bump lets that earlier run see,
    // when it ends, that it no longer owns the state.
    if (download_) download_->Cancel();  // [cancelled] the earlier one
    download_ = ctx;
    gen = ++generation_;
    url = row->asset_url;
    sha = row->asset_sha256;
  }
  tasks_.Spawn(
      [this, gen, ctx, url, sha](const core::Context&) { RunDownload(gen, ctx, url, sha); });
  return core::Ok();
}

// The running download sees its context done and sets the status back to "checked" itself.
void Updater::CancelDownload() {
  std::lock_guard lk(mu_);
  if (download_) download_->Cancel();  // [cancelled]
  download_.reset();
}

void Updater::RunDownload(uint64_t generation, core::Context ctx, std::string url,
                          std::string sha256) {
  std::string path;
  std::string digest;
  auto emit = [&](const char* name, const nlohmann::json& payload) {
    if (emitter_) emitter_->Emit(name, payload);
  };
  core::Status result = [&]() -> core::Status {
    // Code without a digest to check it against is never installed.
    if (sha256.empty()) return core::Fail("更新包缺少 SHA256 校验值，已拒绝下载");
    std::string dir = CacheDir();
    if (dir.empty()) return core::Fail("找不到更新缓存目录");
    std::error_code ec;
    // Errors from creating the directory or from chmod are not checked here; they surface when the
    // package file is created below.
    fs::create_directories(dir, ec);
    ::chmod(dir.c_str(), 0755);
    int fd = -1;
    int64_t count = 0;
    Sha256 hash;
    core::Status write_error;
    auto last = std::chrono::steady_clock::now();
    long status = 0;
    // The file is created lazily on the first 200 piece, so a refused answer leaves no file.
    // mkostemp makes a unique name with the package prefix, created with mode 0600.
    auto open_file = [&]() -> core::Status {
      std::string tmpl = dir + "/" + kPackagePrefix + "XXXXXX";
      fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
      if (fd < 0) return core::Fail(fmt::format("创建更新包文件失败: {}", std::strerror(errno)));
      path = tmpl;
      return core::Ok();
    };
    auto r = Fetch(FetchRequest{url, {}, std::chrono::milliseconds(0), &ctx},
                   [&](std::string_view chunk, const FetchResponse& head) {
                     status = head.status;
                     // status is kept so that a stopped non-200 answer is reported with its HTTP
                     // code instead of as an aborted download.
                     if (head.status != 200) return false;
                     if (fd < 0) {
                       if (auto st = open_file(); !st) {
                         write_error = st;
                         return false;
                       }
                     }
                     // Checked before writing, so 2 GiB already held plus one more byte is
                     // refused.
                     if (count + int64_t(chunk.size()) > kMaxPackage) {
                       write_error = core::Fail("更新包过大（上限 2 GiB）");
                       return false;
                     }
                     // write may take only part of a piece or be interrupted; the loop resumes at
                     // off until the whole piece is written.
                     for (size_t off = 0; off < chunk.size();) {
                       ssize_t w = ::write(fd, chunk.data() + off, chunk.size() - off);
                       if (w < 0 && errno == EINTR) continue;
                       if (w < 0) {
                         write_error =
                             core::Fail(fmt::format("写入更新包失败: {}", std::strerror(errno)));
                         return false;
                       }
                       off += size_t(w);
                     }
                     hash.Add(chunk);
                     count += int64_t(chunk.size());
                     auto now = std::chrono::steady_clock::now();
                     // Throttled to one event per 100 ms, and sent only when a length was
                     // announced. It is capped at 99 so that 100 comes only after the digest
                     // matches; for example, 30 of 120 MiB gives 25.
                     if (head.content_length > 0 && now - last > std::chrono::milliseconds(100)) {
                       emit(bridge::events::kUpdateProgress,
                            std::min<int64_t>(99, count * 100 / head.content_length));
                       last = now;
                     }
                     return true;
                   });
    // Removes the partial file so no unverified package stays in the cache.
    auto cleanup = [&] {
      if (fd >= 0) ::close(fd);
      fd = -1;
      if (!path.empty()) ::unlink(path.c_str());
      path.clear();
    };
    // A failure the sink recorded is reported before Fetch's own error, which would only say that
    // the exchange was stopped.
    if (!write_error) {
      cleanup();
      return write_error;
    }
    if (!r && status != 0 && status != 200) {
      cleanup();
      return core::Fail(fmt::format("下载失败: HTTP {}", status));
    }
    if (!r) {
      cleanup();
      return core::Fail(r.error());
    }
    if (r->status != 200) {
      cleanup();
      return core::Fail(fmt::format("下载失败: HTTP {}", r->status));
    }
    // A 200 answer with an empty body never called the sink; the file is created here so that the
    // empty digest is still compared.
    if (fd < 0) {
      if (auto st = open_file(); !st) return st;
    }
    // The file is synced before it can be marked ready, so a crash after that point cannot leave a
    // shorter file under a "ready" state.
    if (::fsync(fd) != 0 || ::close(fd) != 0) {
      fd = -1;
      cleanup();
      return core::Fail(fmt::format("写入更新包失败: {}", std::strerror(errno)));
    }
    fd = -1;
    digest = hash.Hex();
    // The expected digest appears in the message cut to 128 bytes.
    if (digest != Lower(sha256)) {
      cleanup();
      return core::Fail(fmt::format("SHA256 校验失败: want {} got {}",
                                    core::Utf8Sanitize(core::Utf8CutPrefix(sha256, 128)), digest));
    }
    emit(bridge::events::kUpdateProgress, 100);
    return core::Ok();
  }();

  // A failure while ctx is done counts as cancelled, whether the cause was CancelDownload, a newer
  // Download or Shutdown.
  bool cancelled = !result && ctx.Done();
  std::lock_guard lk(mu_);
  // The state is read again now, because a check may have changed it while the file arrived.
  auto row = cached_ ? core::Result<State>(*cached_) : LoadRow();
  State s = row ? *row : State{};
  if (cancelled) {
    if (generation != generation_) return;  // a newer download owns the state
    s.status = "checked";                   // [cancelled]
    s.progress = 0;
    s.error_message.clear();
    if (SaveRow(s)) Cache(s);
    return;
  }
  if (!result) {
    s.status = "failed";  // [failed]
    s.progress = 0;
    s.error_message = result.error().Message();
    if (SaveRow(s)) Cache(s);
    emit(bridge::events::kUpdateFailed, result.error().Message());
    return;
  }
  if (!Installable(s.asset_kind)) {
    // A check while the package arrived announced a kind this program cannot install.
    ::unlink(path.c_str());
    s.status = "failed";  // [failed]
    s.progress = 0;
    s.error_message = kInstallerRefused;
    if (SaveRow(s)) Cache(s);
    emit(bridge::events::kUpdateFailed, s.error_message);
    return;
  }
  // The path and digest are held in memory for Apply; after a restart, Apply falls back to the
  // stored digest of a "ready" state.
  package_path_ = path;  // [done]
  package_sha256_ = digest;
  s.status = "ready";
  s.progress = 100;
  s.error_message.clear();
  if (SaveRow(s)) Cache(s);
  emit(bridge::events::kUpdateReady, path);
}

// Apply installs only a package that this program downloaded and verified: a regular file
// named "Velmora-update-*" directly in the update cache, whose SHA-256 (computed again now)
// equals the digest recorded when it was verified (this run's download, or after a restart
// the digest of the state marked "ready"). The executable is replaced beside itself and
// renamed over (see platform::ReplaceExecutable); a restart script then waits for this
// process to end and starts the new program with "--post-update".
core::Status Updater::Apply(const std::string& package) {
  if (!ManagedBy().empty()) return core::Fail(kManagedByPackage);
  std::string held, held_sha;
  State state;
  {
    std::lock_guard lk(mu_);
    held = package_path_;
    held_sha = package_sha256_;
    auto row = cached_ ? core::Result<State>(*cached_) : LoadRow();
    if (row) state = *row;
  }
  std::string cache = CacheDir();
  // The package is chosen in this order: the argument, then this run's download, then the newest
  // file in the cache.
  std::string pkg = !package.empty() ? package : !held.empty() ? held : FindCachedUpdate(cache);
  if (pkg.empty()) return core::Fail("尚未下载更新包，请先重新下载");
  // The kind is the stored one: a refusal holds across restarts.
  if (!Installable(state.asset_kind)) return core::Fail(kInstallerRefused);
  const std::string refused = fmt::format("拒绝安装: {} 不是本程序下载并校验过的更新包",
                                          core::Utf8Sanitize(core::Utf8CutPrefix(pkg, 300)));
  std::error_code ec;
  // If the cache directory does not exist, every package is refused.
  auto real_cache = fs::canonical(cache, ec);
  if (ec) return core::Fail(refused);
  fs::path p(pkg);
  struct stat st {};
  // lstat is used, so a symbolic link is not a regular file and is refused.
  if (::lstat(pkg.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return core::Fail(refused);
  auto real_parent = fs::canonical(p.parent_path().empty() ? "." : p.parent_path(), ec);
  // The canonical parent must equal the canonical cache, so only files directly in the cache pass,
  // whatever path names them.
  if (ec || real_parent != real_cache || p.filename().string().rfind(kPackagePrefix, 0) != 0) {
    return core::Fail(refused);
  }
  std::string expected;
  // The held digest applies only to the very file downloaded in this run. Otherwise only a "ready"
  // state vouches for a digest, and without either one the package is refused.
  if (!held.empty() && fs::equivalent(held, pkg, ec)) {
    expected = held_sha;
  } else if (state.status == "ready") {
    expected = Lower(state.asset_sha256);
  }
  if (expected.empty()) return core::Fail(refused);
  // The file is hashed again now, so one that changed since its download is refused.
  auto actual = FileSha256(pkg);
  if (!actual || *actual != expected) {
    return core::Fail("拒绝安装: 更新包与下载时校验的内容不一致，请重新下载");
  }

  std::string exe = ExePath();
  if (exe.empty()) return core::Fail("找不到当前程序路径");
  std::string script = (fs::path(exe).parent_path() / kApplyScript).string();
  std::string text = "#!/bin/sh\n";
  text += "# Velmora update: waits for the previous program to end, then starts the new one.\n";
  // The script waits up to 600 rounds of 0.1 s, about 60 s, for this process to exit.
  text += fmt::format("n=0\nwhile kill -0 {} 2>/dev/null && [ $n -lt 600 ]; do\n", ::getpid());
  text += "  sleep 0.1\n  n=$((n + 1))\ndone\n";
  // It then removes the package and itself and execs the new program with the old arguments,
  // dropping any --post-update from them and adding a single one at the end.
  text += "rm -f -- " + ShellQuote(pkg) + "\n";
  text += "rm -f -- \"$0\"\n";
  text += "exec " + ShellQuote(exe);
  for (const auto& a : platform::ProcessArguments()) {
    if (a != "--post-update") text += " " + ShellQuote(a);
  }
  text += " --post-update\n";
  // Written synced and executable only by its owner before the executable is replaced; a failed
  // replacement removes the script again.
  if (auto w = platform::WriteFileSynced(script, text, 0700); !w) return w;
  if (auto r = platform::ReplaceExecutable(exe, pkg); !r) {
    fs::remove(script, ec);
    return r;
  }
  // Once the executable is replaced, a failed restart is only logged and the update stays
  // installed.
  if (auto s = platform::StartDetached({"/bin/sh", script}); !s) {
    core::NewLogger().Warn("update restart script did not start", {{"err", s.error().Message()}});
  }
  // Ending this process lets the script's wait loop finish.
  if (opts_.quit) opts_.quit();
  return core::Ok();
}

}  // namespace update
