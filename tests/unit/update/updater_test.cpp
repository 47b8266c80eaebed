// The updater against a scripted release service on loopback (fixtures/release): checks,
// downloads with their events, verification, and what Apply accepts. The real install of a
// copy of the program is in apply_process_test.cpp.
#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <sys/stat.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>

#include "bindings/update_bind.h"
#include "fixtures/release/release_service.h"
#include "store/database.h"
#include "unit/store/store_fixture.h"
#include "update/http_fetch.h"
#include "update/version.h"

using namespace std::chrono_literals;
using nlohmann::json;
using testing_release::Body;
namespace fs = std::filesystem;

namespace {

// Lowercase hex SHA-256 of data, 64 characters, in the same form the updater compares against the
// manifest digest.
std::string Sha256Hex(const std::string& data) {
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), md);
  std::string out;
  for (unsigned char b : md) out += fmt::format("{:02x}", b);
  return out;
}

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The four update events as the page receives them.
class UpdateEvents {
 public:
  // Records every emitted event whose name starts with "update:". The callback runs on whichever
  // thread emits, so got_ is guarded by mu_. The listener id is kept so the destructor can
  // unregister before em_ outlives this object.
  explicit UpdateEvents(bridge::Emitter& em) : em_(em) {
    id_ = em_.Listen([this](const std::string& name, const json& data) {
      if (name.rfind("update:", 0) != 0) return;
      std::lock_guard lk(mu_);
      got_.push_back({name, data});
      cv_.notify_all();
    });
  }
  ~UpdateEvents() { em_.Unlisten(id_); }
  // Waits for an event named name; its payload (null when none came).
  json Wait(const std::string& name) {
    std::unique_lock lk(mu_);
    json found;
    cv_.wait_for(lk, 60s, [&] {
      for (auto& [n, d] : got_)
        if (n == name) return found = d, true;
      return false;
    });
    return found;
  }
  std::vector<std::pair<std::string, json>> All() {
    std::lock_guard lk(mu_);
    return got_;
  }
  // Progress payloads in the order they arrived; get<int> throws if a payload is not a number.
  std::vector<int> Progress() {
    std::vector<int> out;
    for (auto& [n, d] : All())
      if (n == "update:progress") out.push_back(d.get<int>());
    return out;
  }
  // Clears the history between cases so that an event from an earlier case cannot satisfy a later
  // Wait.
  void Clear() {
    std::lock_guard lk(mu_);
    got_.clear();
  }

 private:
  bridge::Emitter& em_;
  uint64_t id_;
  std::mutex mu_;  // guards got_
  std::condition_variable cv_;
  std::vector<std::pair<std::string, json>> got_;
};

// HasUpdate compares three numeric parts, so 1.1.10 is newer than 1.1.4, and it accepts a leading
// lowercase v. Candidates with two or four parts, signs, suffixes, a capital V, overflowing
// numbers or empty text are never newer. A current version of "dev" or "" takes any well-formed
// candidate as newer.
TEST(UpdateVersions, NumericComparison) {
  struct Case {
    const char* current;
    const char* candidate;
    bool newer;
  } cases[] = {
      {"1.1.4", "1.1.10", true},
      {"1.1.10", "1.1.4", false},
      {"1.2.0", "v1.2.0", false},
      {"v1.2.0", "1.2.1", true},
      {"1.2.0", "2.0.0", true},
      {"dev", "0.0.1", true},
      {"dev", "1.2", false},
      {"1.1.4", "1.2", false},
      {"1.1.4", "1.2.3.4", false},
      {"1.1.4", "-1.0.0", false},
      {"1.1.4", "999999999999999999999.0.0", false},
      {"1.1.4", "1.2.3-beta", false},
      {"1.1.4", "V2.0.0", false},
      {"1.1.4", "", false},
      {"", "1.0.0", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.current) + " -> " + c.candidate);
    EXPECT_EQ(update::HasUpdate(c.current, c.candidate), c.newer);
  }
  // The message shows the input with its leading v removed.
  EXPECT_EQ(update::ParseSemver("v1.2").error().Message(), "not semver: 1.2");
  // Space, &, =, / and ? are percent-encoded, while letters, digits, '.' and '+' pass through
  // unchanged.
  EXPECT_EQ(update::UrlEncode("1.1 a&b=c/d?e+f"), "1.1%20a%26b%3Dc%2Fd%3Fe+f");
}

class UpdaterTest : public testutil::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    cache_ = dir_.path() + "/cache/Velmora/updates";
    exe_ = dir_.path() + "/bin/velmora";
    fs::create_directories(dir_.path() + "/bin");
    std::ofstream(exe_) << "old program";
    update::Options o;
    o.base_url = svc_.Base();
    o.cache_dir = cache_;
    o.exe_path = exe_;
    // Quitting only counts, so an Apply never ends the test process; the tests check quits_ to see
    // whether an install went as far as quitting.
    o.quit = [this] { ++quits_; };
    updater_ = std::make_unique<update::Updater>(&em_, o);
    bind_ = std::make_unique<bindings::UpdateBind>(*updater_, "1.1.4");
    bind_->Register(reg_);
  }
  // The binding refers to the updater, so it goes first, and the store is torn down last.
  void TearDown() override {
    bind_.reset();
    updater_.reset();
    StoreTest::TearDown();
  }
  // Builds a manifest in the shape the updater parses. kind is added only when given, so most
  // manifests carry no asset kind.
  json Manifest(const std::string& version, const std::string& url, const std::string& sha,
                int64_t size = 0, const std::string& kind = "") {
    json asset = {{"url", url}, {"size", size}, {"sha256", sha}};
    if (!kind.empty()) asset["kind"] = kind;
    return {{"latest",
             {{"version", version},
              {"channel", "stable"},
              {"released_at", 1765843200},
              {"asset", asset},
              {"changelog_url", svc_.Base() + "/changelog.json"}}},
            {"upgrade_required", false}};
  }
  // Only the manifest is replaced; the signature at /v1/version.sig is left to the fixture.
  void Publish(const json& manifest) { svc_.Set("/v1/version", Body(200, manifest.dump())); }
  // Publishes body as a newer version with the given digest (computed when empty).
  void PublishPackage(const std::string& body, std::optional<std::string> sha = {},
                      testing_release::Reply r = {}) {
    // The body is served at /pkg and announced as 1.2.0, which is newer than the binding's 1.1.4,
    // with its real size and a digest that is computed unless one is passed.
    r.body = body;
    svc_.Set("/pkg", r);
    Publish(Manifest("1.2.0", svc_.Base() + "/pkg", sha ? *sha : Sha256Hex(body), body.size()));
  }
  // A failed call becomes {"error": message}, so tests read results and errors through the same
  // json.
  json Call(const std::string& name, json args = json::array()) {
    auto r = reg_.Call(name, args);
    if (!r) return {{"error", r.error().Message()}};
    return *r;
  }
  json State() { return Call("UpdateBind.GetState"); }
  std::vector<std::string> CacheFiles() {
    std::vector<std::string> out;
    std::error_code ec;
    for (auto& e : fs::directory_iterator(cache_, ec)) out.push_back(e.path().string());
    return out;
  }
  // Polls for up to 600 × 50 ms = 30 s. On timeout it returns the current state, so the caller's
  // assertion shows what the status was.
  json WaitStatus(const std::string& status) {
    for (int i = 0; i < 600; ++i) {
      json s = State();
      if (s["status"] == status) return s;
      std::this_thread::sleep_for(50ms);
    }
    return State();
  }

  testing_release::ReleaseService svc_;
  bridge::Emitter em_;
  // Declared after em_, so the listener is registered on a constructed emitter and unregistered
  // before the emitter is destroyed.
  UpdateEvents events_{em_};
  bridge::Registry reg_;
  std::string cache_, exe_;
  std::atomic<int> quits_{0};
  std::unique_ptr<update::Updater> updater_;
  std::unique_ptr<bindings::UpdateBind> bind_;
};

TEST_F(UpdaterTest, ChecksAgainstTheReleaseService) {
  // The entry without a changelog and the entry without a version both stay out of the notes, as
  // the expected text further down shows.
  svc_.Set("/changelog.json",
           Body(200, json{{"items",
                           json::array({{{"version", "1.2.0"}, {"changelog", "  修复若干问题\n"}},
                                        {{"version", "1.1.9"}},
                                        {{"changelog", "no version"}},
                                        {{"version", "1.1.8"}, {"changelog", "更快"}}})}}
                         .dump()));
  struct Case {
    const char* label;
    testing_release::Reply manifest;
    const char* status;
    const char* latest;
    const char* error;
  } cases[] = {
      {"newer", Body(200, Manifest("1.2.0", "https://x/p", "ab", 7).dump()), "checked", "1.2.0",
       ""},
      {"newer with v and two-digit patch",
       Body(200, Manifest("v1.1.10", "https://x/p", "ab").dump()), "checked", "v1.1.10", ""},
      {"equal", Body(200, Manifest("v1.1.4", "https://x/p", "ab").dump()), "idle", "", ""},
      {"older", Body(200, Manifest("1.0.9", "https://x/p", "ab").dump()), "idle", "", ""},
      {"two parts never count", Body(200, Manifest("1.2", "https://x/p", "ab").dump()), "idle", "",
       ""},
      {"huge number", Body(200, Manifest("999999999999999999999.0.0", "u", "ab").dump()), "idle",
       "", ""},
  };
  // Each case is checked on the value CheckNow returns and again on GetState, which proves the
  // returned state is what was saved.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    svc_.Set("/v1/version", c.manifest);
    json s = Call("UpdateBind.CheckNow");
    EXPECT_EQ(s["status"], c.status) << s.dump();
    EXPECT_EQ(s["latestVersion"], c.latest);
    EXPECT_EQ(s["latestTag"], c.latest);
    EXPECT_EQ(s["errorMessage"], c.error);
    EXPECT_GT(s["lastCheck"].get<int64_t>(), 0);
    EXPECT_EQ(State(), s) << "the cache holds what was saved";
  }
  // A newer version carries the notes, the asset and its digest.
  Publish(Manifest("1.2.0", "https://x/p", "ABCD", 7));
  json s = Call("UpdateBind.CheckNow");
  // Each kept entry reads "v<version>" followed by its trimmed text, and entries are separated by
  // a blank line.
  EXPECT_EQ(s["releaseNotes"], "v1.2.0\n修复若干问题\n\nv1.1.8\n更快");
  EXPECT_EQ(s["assetUrl"], "https://x/p");
  EXPECT_EQ(s["assetSize"], 7);
  // The digest is returned as published; its case is not changed here.
  EXPECT_EQ(s["assetSha256"], "ABCD");
  // The check result is persisted in the update_state row, not only held in memory.
  EXPECT_EQ(testutil::Column("SELECT status || '|' || latest_version FROM update_state"),
            std::vector<std::string>{"checked|1.2.0"});

  // What the service saw: the real platform, the version, the headers.
  auto reqs = svc_.Requests();
  auto last = std::find_if(reqs.rbegin(), reqs.rend(),
                           [](auto& r) { return r.target.rfind("/v1/version?", 0) == 0; });
  ASSERT_NE(last, reqs.rend());
  // The query names the channel, the platform, the architecture this build reports and the current
  // version.
  EXPECT_EQ(last->target, std::string("/v1/version?channel=stable&os=linux&arch=") +
                              update::TargetArch() + "&current=1.1.4");
  EXPECT_EQ(last->headers["x-velmora-version"], "1.1.4");
  // Sent even when empty (libcurl drops a header written as "Name:" with no value).
  EXPECT_EQ(last->headers.count("x-velmora-install-id"), 1u);
  EXPECT_EQ(last->headers["x-velmora-install-id"], "");
  EXPECT_EQ(last->headers["accept"], "application/json");
}

// Each installation has its own id, made once and kept; every check sends it.
TEST_F(UpdaterTest, ChecksCarryTheInstallationId) {
  // The id is 36 characters long. A second call returns the same value, read back from the
  // settings table where it was stored.
  auto id = update::InstallId();
  ASSERT_TRUE(id) << id.error().Message();
  EXPECT_EQ(id->size(), 36u);
  EXPECT_EQ(update::InstallId().value_or(""), *id);
  EXPECT_EQ(testutil::Column("SELECT value FROM settings WHERE key = 'install_id'"),
            std::vector<std::string>{*id});

  // This binding is given an id provider; the fixture's binding has none, which is why the earlier
  // check sent an empty header.
  bindings::UpdateBind bind(*updater_, "1.1.4", [] { return update::InstallId().value_or(""); });
  bridge::Registry reg;
  bind.Register(reg);
  Publish(Manifest("1.1.4", "https://x/p", "ab"));
  ASSERT_TRUE(reg.Call("UpdateBind.CheckNow", json::array()));
  auto reqs = svc_.Requests();
  auto last = std::find_if(reqs.rbegin(), reqs.rend(),
                           [](auto& r) { return r.target.rfind("/v1/version?", 0) == 0; });
  ASSERT_NE(last, reqs.rend());
  EXPECT_EQ(last->headers["x-velmora-install-id"], *id);
}

TEST_F(UpdaterTest, FailedChecksKeepTheStatus) {
  Publish(Manifest("1.2.0", "https://x/p", "ab"));
  ASSERT_EQ(Call("UpdateBind.CheckNow")["status"], "checked");
  // From here on every changelog fetch gets an endless reply. The cases still complete, because a
  // failed manifest leaves the previous result in place.
  svc_.Set("/changelog.json", testing_release::Endless());  // never ends
  json deep = json::array();
  // Wraps the empty array 100 times, giving 101 nested levels, which is past the nesting limit the
  // parser enforces.
  for (int i = 0; i < 100; ++i) deep = json::array({deep});
  struct Case {
    const char* label;
    testing_release::Reply reply;
    std::string error_prefix;
  } cases[] = {
      {"404", Body(404, "gone"), "HTTP 404"},
      {"empty version", Body(200, Manifest("", "u", "ab").dump()), "manifest 缺少 version 字段"},
      {"no latest", Body(200, "{}"), "manifest 缺少 version 字段"},
      {"not JSON", Body(200, "<html>hello</html>"), "manifest 解析失败: "},
      {"10 MB", Body(200, std::string(10 << 20, '[')), "manifest 解析失败: 超过 65536 字节"},
      {"too deep", Body(200, deep.dump()), "manifest 解析失败: JSON 嵌套过深"},
      {"wrong types", Body(200, R"({"latest":{"version":1}})"), "manifest 解析失败: 字段 version"},
      {"negative-looking size", Body(200, R"({"latest":{"version":"2.0.0","asset":{"size":"x"}}})"),
       "manifest 解析失败: 字段 size"},
      {"negative size", Body(200, R"({"latest":{"version":"2.0.0","asset":{"size":-89551615}}})"),
       "manifest 解析失败: 字段 size"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // A check reads the row afresh: an old lastCheck must move.
    ASSERT_TRUE((*store::Handle())->Run("UPDATE update_state SET last_check = 1"));
    const int64_t before = 1;
    svc_.Set("/v1/version", c.reply);
    json s = Call("UpdateBind.CheckNow");
    EXPECT_EQ(s["status"], "checked") << s.dump();
    EXPECT_EQ(s["latestVersion"], "1.2.0");
    // Only the prefix is compared, because parse errors append detail after it.
    EXPECT_EQ(s["errorMessage"].get<std::string>().rfind(c.error_prefix, 0), 0u) << s.dump();
    EXPECT_GT(s["lastCheck"].get<int64_t>(), before);
  }
  // A changelog that never ends gives empty notes; the check itself succeeds.
  Publish(Manifest("1.3.0", "https://x/p", "ab"));
  json s = Call("UpdateBind.CheckNow");
  EXPECT_EQ(s["latestVersion"], "1.3.0");
  EXPECT_EQ(s["releaseNotes"], "");
  EXPECT_EQ(s["errorMessage"], "");
}

// A manifest counts only with a signature by a release key: a forged one (the service or its
// certificate in other hands) is refused before anything is downloaded, and nothing changes.
TEST_F(UpdaterTest, UnsignedOrForgedManifestsAreRefusedBeforeAnyDownload) {
  // A good signed check comes first, so each refused manifest must leave 1.2.0 as the latest
  // version.
  PublishPackage("next program");
  ASSERT_EQ(Call("UpdateBind.CheckNow")["status"], "checked");
  // Announces 9.0.0 at /evil. Accepting it would both raise the version and fetch /evil, and the
  // test rules out both.
  const json forged = Manifest("9.0.0", svc_.Base() + "/evil", Sha256Hex("evil"), 4);
  const std::string other = Manifest("1.2.0", svc_.Base() + "/pkg", "ab").dump();
  struct Case {
    const char* label;
    testing_release::Reply sig;
  } cases[] = {
      {"no signature", Body(404, "not found")},
      {"the signature of another manifest",
       Body(200, testing_release::ReleaseService::Sign(other))},
      {"garbage", Body(200, "x y")},
      {"over 1 KiB", Body(200, std::string(4096, 'A'))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    svc_.Set("/v1/version", Body(200, forged.dump()));
    svc_.Set("/v1/version.sig", c.sig);  // replaces the fixture's good signature
    json s = Call("UpdateBind.CheckNow");
    EXPECT_EQ(s["errorMessage"], "更新清单签名无效") << s.dump();
    EXPECT_EQ(s["latestVersion"], "1.2.0");
    EXPECT_EQ(s["status"], "checked");
  }
  // The forged asset was never requested.
  EXPECT_EQ(svc_.Count("/evil"), 0u);
}

// Installed by the Debian package, the program still checks and tells, but leaves replacing
// itself to the package manager; a build from source (or without the marker) updates itself.
TEST_F(UpdaterTest, LeavesPackagedProgramsToThePackageManager) {
  // The marker's content names the package manager. ManagedBy returns it only for an exe under
  // /usr, and only when the marker file exists.
  const std::string marker = dir_.path() + "/installed-by-package";
  std::ofstream(marker) << "dpkg\n";
  struct Case {
    const char* label;
    std::string exe, marker;
    const char* managed_by;
  } cases[] = {
      {"under /usr with the marker", "/usr/bin/velmora", marker, "dpkg"},
      {"under /usr without the marker", "/usr/bin/velmora", marker + ".missing", ""},
      {"a build from source beside an installed package", exe_, marker, ""},
  };
  PublishPackage("next program");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    update::Options o;
    o.base_url = svc_.Base();
    o.cache_dir = cache_;
    o.exe_path = c.exe;
    o.package_marker = c.marker;
    update::Updater u(&em_, o);
    EXPECT_EQ(u.ManagedBy(), c.managed_by);
    auto checked = u.CheckNow("1.1.4", "");
    ASSERT_TRUE(checked);
    EXPECT_EQ(checked->latest_version, "1.2.0")
        << "a packaged program still learns of new versions";
    auto st = u.Download();
    // A managed install refuses both Download and Apply with the same message. Otherwise the
    // download starts and is cancelled, so the next case starts with no transfer running.
    if (*c.managed_by) {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().Message(), "请通过系统软件包管理器更新");
      EXPECT_EQ(u.Apply("").error().Message(), "请通过系统软件包管理器更新");
    } else {
      EXPECT_TRUE(st);
      u.CancelDownload();
    }
  }
  // The fixture's updater has no package marker set, so it reports no manager.
  EXPECT_EQ(Call("UpdateBind.GetInstallInfo"), (json{{"managedBy", ""}}));
}

// CheckAddress takes https anywhere, but plain http only for loopback hosts: 127.x, ::1 and
// localhost. The host must match exactly, so 127.0.0.1.evil.com is refused, and other schemes and
// unparsable text fail.
TEST_F(UpdaterTest, AddressesMustBeHttpsExceptOnLoopback) {
  struct Case {
    const char* url;
    bool ok;
  } cases[] = {{"https://updates.example.com/v1", true},
               {"http://127.0.0.1:1/x", true},
               {"http://127.9.9.9/x", true},
               {"http://[::1]:8/x", true},
               {"http://localhost/x", true},
               {"http://updates.example.com/x", false},
               {"http://127.0.0.1.evil.com/x", false},
               {"ftp://127.0.0.1/x", false},
               {"file:///etc/passwd", false},
               {"not a url", false},
               {"", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(update::CheckAddress(c.url).has_value(), c.ok);
  }
}

TEST_F(UpdaterTest, DownloadReportsProgressAndVerifies) {
  // Without a checked asset, Download fails at once and emits no event.
  EXPECT_EQ(Call("UpdateBind.Download")["error"], "无可下载资源，请先检查更新");
  EXPECT_TRUE(events_.All().empty());

  // 3 MiB sent in 256 KiB pieces with 60 ms pauses is 12 pieces over about 0.7 s, enough for
  // several progress events.
  const std::string body(3 << 20, 'p');
  testing_release::Reply slow;
  slow.piece = 256 * 1024;
  slow.pause = 60ms;
  PublishPackage(body, std::nullopt, slow);
  ASSERT_EQ(Call("UpdateBind.CheckNow")["status"], "checked");
  // A null result means the download started in the background; its outcome arrives only through
  // events.
  ASSERT_EQ(Call("UpdateBind.Download"), nullptr);
  json path = events_.Wait("update:ready");
  ASSERT_TRUE(path.is_string());
  auto progress = events_.Progress();
  // Progress never goes down, stays at 99 or below until the last event, and ends at exactly 100.
  ASSERT_GE(progress.size(), 2u);
  EXPECT_EQ(progress.back(), 100);
  EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
  for (size_t i = 0; i + 1 < progress.size(); ++i) EXPECT_LE(progress[i], 99);
  EXPECT_EQ(ReadAll(path), body);
  EXPECT_EQ(fs::path(path.get<std::string>()).parent_path(), cache_);
  json s = State();
  EXPECT_EQ(s["status"], "ready");
  EXPECT_EQ(s["progress"], 100);

  // Without a length: one progress event, 100 at the end. A digest in capitals is the same.
  events_.Clear();
  testing_release::Reply unsized;
  // Without a Content-Length no percentage can be computed, so the only progress event is the
  // final 100. The digest is published in capitals and still matches.
  unsized.announce_length = false;
  std::string upper = Sha256Hex("second");
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(ch));
  PublishPackage("second", upper, unsized);
  ASSERT_EQ(Call("UpdateBind.CheckNow")["status"], "checked");
  ASSERT_EQ(Call("UpdateBind.Download"), nullptr);
  ASSERT_TRUE(events_.Wait("update:ready").is_string());
  EXPECT_EQ(events_.Progress(), std::vector<int>{100});
}

// A bad package fails through the update:failed event and leaves status "failed" with progress 0.
// It leaves no ready event, no file in the cache and nothing for Apply to install.
TEST_F(UpdaterTest, BadPackagesFailAndLeaveNothing) {
  const std::string good = Sha256Hex("x");
  struct Case {
    const char* label;
    std::string url;  // empty: the service's /pkg
    std::optional<std::string> sha;
    std::string failure;
    bool fetched;
  } cases[] = {
      {"digest mismatch", "", good,
       "SHA256 校验失败: want " + good + " got " + Sha256Hex("payload"), true},
      {"missing digest", "", "", "更新包缺少 SHA256 校验值，已拒绝下载", false},
      {"404", svc_.Base() + "/missing", good, "下载失败: HTTP 404", false},
      {"not a URL", "::not a url::", good, "更新地址无效: ::not a url::", false},
      {"plain http elsewhere", "http://example.com/p", good,
       "更新地址必须使用 https: http://example.com/p", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    events_.Clear();
    // Counts /pkg requests before the case, so the check below can tell whether this case fetched
    // the package.
    size_t before = svc_.Count("/pkg");
    svc_.Set("/pkg", Body(200, "payload"));
    std::string url = c.url.empty() ? svc_.Base() + "/pkg" : c.url;
    // An empty digest counts as missing and is refused before any request.
    Publish(Manifest("1.2.0", url, c.sha ? *c.sha : Sha256Hex("payload")));
    ASSERT_EQ(Call("UpdateBind.CheckNow")["status"], "checked");
    ASSERT_EQ(Call("UpdateBind.Download"), nullptr);
    EXPECT_EQ(events_.Wait("update:failed"), c.failure);
    json s = WaitStatus("failed");
    EXPECT_EQ(s["status"], "failed");
    EXPECT_EQ(s["errorMessage"], c.failure);
    EXPECT_EQ(s["progress"], 0);
    EXPECT_TRUE(CacheFiles().empty());
    for (auto& [n, d] : events_.All()) {
      EXPECT_NE(n, "update:ready");
      if (n == "update:progress") {
        EXPECT_LT(d.get<int>(), 100);
      }
    }
    // Only the digest mismatch downloads anything; the other failures are refused before a request
    // is made.
    EXPECT_EQ(svc_.Count("/pkg") > before, c.fetched);
    EXPECT_EQ(Call("UpdateBind.Apply", {""})["error"], "尚未下载更新包，请先重新下载");
  }
  // A redirect to plain http is not followed.
  events_.Clear();
  // /pkg answers with a redirect to /pkg2; /pkg2 is never requested, and the exe is left
  // untouched.
  svc_.Set("/pkg", testing_release::Redirect(svc_.Base() + "/pkg2"));
  svc_.Set("/pkg2", Body(200, "payload"));
  Publish(Manifest("1.2.0", svc_.Base() + "/pkg", Sha256Hex("payload")));
  ASSERT_EQ(Call("UpdateBind.CheckNow")["status"], "checked");
  ASSERT_EQ(Call("UpdateBind.Download"), nullptr);
  EXPECT_TRUE(events_.Wait("update:failed").is_string());
  EXPECT_EQ(svc_.Count("/pkg2"), 0u);
  EXPECT_EQ(ReadAll(exe_), "old program");
  EXPECT_EQ(quits_, 0);
}

// 4 MiB sent in 4 KiB pieces every 50 ms takes 1024 × 50 ms ≈ 51 s, so the transfer is still
// running when it is cancelled.
TEST_F(UpdaterTest, CancelLeavesNoFileAndNoEvent) {
  testing_release::Reply slow;
  slow.piece = 4096;
  slow.pause = 50ms;
  PublishPackage(std::string(4 << 20, 'c'), std::nullopt, slow);
  ASSERT_EQ(Call("UpdateBind.CheckNow")["status"], "checked");
  ASSERT_EQ(Call("UpdateBind.Download"), nullptr);
  ASSERT_TRUE(events_.Wait("update:progress").is_number());
  // While the download runs, exactly one partial file sits in the cache.
  EXPECT_EQ(CacheFiles().size(), 1u);
  ASSERT_EQ(Call("UpdateBind.CancelDownload"), nullptr);
  json s;
  // The partial file is removed by the download task, so the test waits up to 200 × 50 ms = 10 s
  // for it to go.
  for (int i = 0; i < 200 && !CacheFiles().empty(); ++i) std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(CacheFiles().empty());
  s = State();
  // Cancelling returns to "checked" with progress 0 and no error, and it emits neither a failed
  // nor a ready event.
  EXPECT_EQ(s["status"], "checked");
  EXPECT_EQ(s["progress"], 0);
  EXPECT_EQ(s["errorMessage"], "");
  for (auto& [n, d] : events_.All()) {
    EXPECT_NE(n, "update:failed");
    EXPECT_NE(n, "update:ready");
  }
}

TEST_F(UpdaterTest, ApplyTakesOnlyItsOwnVerifiedPackage) {
  PublishPackage("new program");
  ASSERT_EQ(Call("UpdateBind.CheckNow")["status"], "checked");
  ASSERT_EQ(Call("UpdateBind.Download"), nullptr);
  std::string pkg = events_.Wait("update:ready");
  ASSERT_FALSE(pkg.empty());

  const std::string foreign = dir_.File("evil");
  std::ofstream(foreign) << "new program";
  const std::string in_cache_unverified = cache_ + "/Velmora-update-zzzzzz";
  std::ofstream(in_cache_unverified) << "other";
  const std::string wrong_name = cache_ + "/evil";
  std::ofstream(wrong_name) << "new program";
  const std::string link = cache_ + "/Velmora-update-link";
  fs::create_symlink(foreign, link);
  // Each path is refused with the same prefix. They are a foreign file with the right content, an
  // unverified cache file with the package prefix, a wrong name in the cache, a symlink from the
  // cache to outside, a path through "..", a system file and the cache folder itself.
  for (const std::string& p : {foreign, in_cache_unverified, wrong_name, link,
                               cache_ + "/../updates/../x", std::string("/etc/passwd"), cache_}) {
    SCOPED_TRACE(p);
    std::string err = Call("UpdateBind.Apply", {p})["error"];
    EXPECT_EQ(err.rfind("拒绝安装: ", 0), 0u) << err;
  }
  // The verified package changed on disk after verification.
  std::ofstream(pkg, std::ios::app) << "tampered";
  EXPECT_EQ(Call("UpdateBind.Apply", {pkg})["error"],
            "拒绝安装: 更新包与下载时校验的内容不一致，请重新下载");
  EXPECT_EQ(ReadAll(exe_), "old program");
  // A refused install makes no backup and never asks the program to quit.
  EXPECT_FALSE(fs::exists(exe_ + ".bak"));
  EXPECT_EQ(quits_, 0);

  // An installer kind has nothing to run here.
  Publish(Manifest("1.2.0", svc_.Base() + "/pkg", Sha256Hex("new program"), 11, "installer"));
  ASSERT_EQ(Call("UpdateBind.CheckNow")["status"], "checked");
  std::string err = Call("UpdateBind.Apply", {""})["error"];
  EXPECT_NE(err.find("installer"), std::string::npos) << err;
  EXPECT_EQ(ReadAll(exe_), "old program");
}

// A package of a kind this program cannot install is never fetched nor marked ready, and the
// refusal is stored with the state: a restart does not forget it.
TEST_F(UpdaterTest, RefusedInstallerStaysRefusedAcrossRestarts) {
  // The installer kind is refused by Download before any request, and asset_kind is stored in the
  // state row.
  svc_.Set("/pkg", Body(200, "installer program"));
  Publish(Manifest("1.2.0", svc_.Base() + "/pkg", Sha256Hex("installer program"), 17, "installer"));
  ASSERT_EQ(Call("UpdateBind.CheckNow")["status"], "checked");
  std::string err = Call("UpdateBind.Download")["error"];
  EXPECT_NE(err.find("installer"), std::string::npos) << err;
  EXPECT_EQ(svc_.Count("/pkg"), 0u);
  EXPECT_EQ(State()["status"], "checked");
  EXPECT_EQ(testutil::Column("SELECT asset_kind FROM update_state"),
            std::vector<std::string>{"installer"});

  // A state marked ready for that package (as an earlier run could leave it), with the
  // package verified in the cache: after a restart, Apply still refuses it.
  fs::create_directories(cache_);
  std::ofstream(cache_ + "/Velmora-update-aaaaaa") << "installer program";
  ASSERT_TRUE(store::Handle().value()->Run("UPDATE update_state SET status = 'ready'"));
  bind_.reset();
  updater_.reset();
  update::Options o;
  o.base_url = svc_.Base();
  o.cache_dir = cache_;
  o.exe_path = exe_;
  o.quit = [this] { ++quits_; };
  updater_ = std::make_unique<update::Updater>(&em_, o);
  bind_ = std::make_unique<bindings::UpdateBind>(*updater_, "1.1.4");
  bridge::Registry reg;
  bind_->Register(reg);
  // Even with status "ready" and a package present, the stored installer kind makes Apply refuse,
  // so quit is never called.
  auto applied = reg.Call("UpdateBind.Apply", json::array({""}));
  ASSERT_FALSE(applied);
  EXPECT_NE(applied.error().Message().find("installer"), std::string::npos)
      << applied.error().Message();
  EXPECT_EQ(ReadAll(exe_), "old program");
  EXPECT_EQ(quits_, 0);
}

// StartupCheck with the current version equal to the latest one returns the state to idle and
// clears latestVersion. It removes this program's .new leftovers but keeps other programs' files,
// writes a digits-only post-update marker with mode 0644, and deletes cache packages older than 30
// days.
TEST_F(UpdaterTest, StartupHousekeeping) {
  // An installed version clears the state; leftovers of this program go, others stay.
  Publish(Manifest("1.2.0", "https://x/p", "ab"));
  ASSERT_EQ(Call("UpdateBind.CheckNow")["status"], "checked");
  std::ofstream(exe_ + ".new") << "half";
  std::ofstream(exe_ + ".bak.new") << "half";
  std::ofstream(dir_.path() + "/bin/other.new") << "someone else's";
  std::ofstream(exe_ + ".bak") << "old";
  fs::create_directories(cache_);
  std::ofstream(cache_ + "/Velmora-update-old") << "x";
  std::ofstream(cache_ + "/Velmora-update-new") << "y";
  // Moves a file's modification time back by the given number of days.
  auto age = [](const std::string& p, int days) {
    fs::last_write_time(p, fs::file_time_type::clock::now() - std::chrono::hours(24 * days));
  };
  age(cache_ + "/Velmora-update-old", 31);
  updater_->StartupCheck("1.2.0");
  EXPECT_EQ(State()["status"], "idle");
  EXPECT_EQ(State()["latestVersion"], "");
  EXPECT_FALSE(fs::exists(exe_ + ".new"));
  EXPECT_FALSE(fs::exists(exe_ + ".bak.new"));
  EXPECT_TRUE(fs::exists(dir_.path() + "/bin/other.new"));
  std::string marker = ReadAll(dir_.path() + "/bin/.velmora-post-update-ok");
  EXPECT_FALSE(marker.empty());
  EXPECT_EQ(marker.find_first_not_of("0123456789"), std::string::npos) << marker;
  EXPECT_EQ(fs::status(dir_.path() + "/bin/.velmora-post-update-ok").permissions() & fs::perms::all,
            fs::perms(0644));
  EXPECT_FALSE(fs::exists(cache_ + "/Velmora-update-old"));
  EXPECT_TRUE(fs::exists(cache_ + "/Velmora-update-new"));

  // A backup older than a week goes, and the cache waits for the next start.
  age(exe_ + ".bak", 8);
  age(cache_ + "/Velmora-update-new", 31);
  updater_->StartupCheck("1.2.0");
  EXPECT_FALSE(fs::exists(exe_ + ".bak"));
  EXPECT_TRUE(fs::exists(cache_ + "/Velmora-update-new"));
  updater_->StartupCheck("1.2.0");
  EXPECT_FALSE(fs::exists(cache_ + "/Velmora-update-new"));
}

}  // namespace
