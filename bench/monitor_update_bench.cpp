// Host metrics and update download figures (release build). Prints figures; asserts nothing.
//   1. one local snapshot and one remote snapshot (sshd fixture): time beyond the 200 ms
//      sampling pause, and this process's CPU time per snapshot;
//   2. this process's CPU use while five sessions collect every second (SSH, then local);
//   3. package download through the updater from a local release service, beside curl
//      fetching the same file.
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "connection/session_manager.h"
#include "connection/ssh_client.h"
#include "fixtures/release/release_service.h"
#include "fixtures/sshd/sshd_fixture.h"
#include "monitor/collector.h"
#include "store/database.h"
#include "terminal/ssh_terminal.h"
#include "update/updater.h"

namespace {

using Clock = std::chrono::steady_clock;
double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Sums user and system time of the whole process, all threads included: 1 s of user time and
// 500000 µs of system time give 1500 ms.
double CpuMs() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e3 +
         (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e3;
}

// Sorts a copy and takes the upper middle element for an even count (index 5 of 10); an empty
// input gives 0.
double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// Get answers an empty string for every host, and Save keeps nothing and always succeeds.
struct Fps : connection::FingerprintStore {
  core::Result<std::string> Get(const std::string&) override { return std::string(); }
  core::Status Save(const std::string&, const std::string&) override { return core::Ok(); }
};
// Each request gets a Clone of c; keeping or fetching a passphrase always fails.
struct Creds : connection::CredentialProvider {
  connection::Credentials c;
  core::Result<connection::Credentials> GetDecrypted(const std::string&) override {
    return c.Clone();
  }
  core::Result<core::SecretString> KeptPassphrase(const std::string&) override {
    return core::Fail("nothing kept here");
  }
  core::Status KeepPassphrase(const std::string&, const core::SecretString&) override {
    return core::Fail("nothing kept here");
  }
};
struct NoHosts : connection::HostProvider {
  core::Result<store::Host> GetHost(const std::string&) override { return core::Fail("none"); }
};

// Opens SSH sessions without the store: the session manager's own registration.
struct BenchManager : connection::Manager {
  using connection::Manager::Manager;
  // Any failure to dial or to open the terminal gives an empty id, which main drops; on success
  // the id is what Register answers for the terminal and a client over the same connection.
  std::string AddSsh(const store::Host& host, Creds& creds) {
    Fps fps;
    NoHosts hosts;
    auto conn = connection::DialHost(core::Context::Background(), host, creds, fps, hosts);
    if (!conn) return "";
    auto term = terminal::NewSSHTerminal(host.id, host.name, *conn, 120, 40);
    if (!term) return "";
    return Register(*term, host, std::make_shared<connection::SshConnectionClient>(*conn));
  }
};

// Each wall figure has the 200 ms pause subtracted, so a 213.4 ms call counts as 13.4 ms; the
// first failed snapshot prints an error and ends the run with no summary.
void Snapshots(monitor::Collector& c, const std::string& sid, const char* label) {
  std::vector<double> wall, cpu;
  for (int i = 0; i < 10; ++i) {
    double c0 = CpuMs();
    auto t0 = Clock::now();
    auto s = c.GetSnapshot(sid);
    if (!s) {
      std::printf("%s snapshot failed: %s\n", label, s.error().Message().c_str());
      return;
    }
    wall.push_back(Ms(Clock::now() - t0) - 200.0);
    cpu.push_back(CpuMs() - c0);
  }
  std::printf(
      "%s snapshot: %.1f ms beyond the 200 ms pause (median of 10), %.2f ms CPU of this "
      "process\n",
      label, Median(wall), Median(cpu));
}

void FiveCollecting(monitor::Collector& c, bridge::Emitter& em, const std::vector<std::string>& ids,
                    const char* label) {
  std::mutex mu;
  size_t events = 0;
  // A prefix test: rfind from position 0 matches only names that begin with "monitor:snapshot:";
  // the counter is changed and read only under mu.
  auto id = em.Listen([&](const std::string& name, const nlohmann::json&) {
    if (name.rfind("monitor:snapshot:", 0) == 0) {
      std::lock_guard lk(mu);
      ++events;
    }
  });
  // 1000 is the collection interval for each session; start failures are ignored.
  for (const auto& s : ids) (void)c.StartAutoCollect(s, 1000);
  std::this_thread::sleep_for(std::chrono::seconds(2));  // past the first ticks
  double c0 = CpuMs();
  auto t0 = Clock::now();
  size_t e0;
  {
    std::lock_guard lk(mu);
    e0 = events;
  }
  // The share of one core is CPU time over wall time in the window: 300 ms of CPU in 15000 ms
  // prints 2.00%.
  std::this_thread::sleep_for(std::chrono::seconds(15));
  double cpu = CpuMs() - c0;
  double wall = Ms(Clock::now() - t0);
  size_t got;
  {
    std::lock_guard lk(mu);
    got = events - e0;
  }
  // Collection stops and the listener goes before return, because the listener holds references to
  // mu and events, which live in this frame.
  for (const auto& s : ids) (void)c.StopAutoCollect(s);
  em.Unlisten(id);
  std::printf(
      "five %s sessions collecting every second: %.2f%% of one core (%zu snapshots in %.1f "
      "s)\n",
      label, 100.0 * cpu / wall, got, wall / 1000.0);
}

}  // namespace

int main() {
  auto* sshd = testing_sshd::Sshd::Get();
  bridge::Emitter em;
  core::Logger quiet{nullptr, nullptr};
  // The emitter carries the snapshot and update events that the listeners below count.
  BenchManager m(&em, nullptr, nullptr, nullptr, &quiet);
  monitor::Collector collector(m, &em);

  // 1. One snapshot, local and remote.
  auto local = m.ConnectLocal();
  if (!local) return 1;
  Snapshots(collector, *local, "local");
  std::vector<std::string> remote;
  if (sshd) {
    store::Host host;
    host.type = "ssh";
    host.address = "127.0.0.1";
    host.port = sshd->Port("main");
    host.username = sshd->User();
    host.auth_type = "private_key";
    Creds creds;
    creds.c.private_key = core::SecretString(sshd->Key("ed25519"));
    // Each host gets its own id and name, bench0 to bench4, so the five sessions register apart.
    for (int i = 0; i < 5; ++i) {
      host.id = host.name = "bench" + std::to_string(i);
      std::string sid = m.AddSsh(host, creds);
      if (!sid.empty()) remote.push_back(sid);
    }
  } else {
    std::printf("sshd fixture unavailable (%s): remote figures skipped\n",
                testing_sshd::Sshd::Reason().c_str());
  }
  if (!remote.empty()) Snapshots(collector, remote[0], "remote");

  // 2. Five sessions collecting every second.
  if (remote.size() == 5) FiveCollecting(collector, em, remote, "SSH");
  // The first local session plus up to four more; one whose ConnectLocal fails is left out.
  std::vector<std::string> locals{*local};
  for (int i = 0; i < 4; ++i) {
    auto l = m.ConnectLocal();
    if (l) locals.push_back(*l);
  }
  FiveCollecting(collector, em, locals, "local");
  m.CloseAll();

  // 3. Download throughput beside curl.
  namespace fs = std::filesystem;
  std::string dir = fs::temp_directory_path() / ("velmora-bench-" + std::to_string(getpid()));
  fs::create_directories(dir);
  if (!store::Init(dir + "/velmora.db")) return 1;
  const std::string file = dir + "/package";
  const int mib = 512;
  // mib << 20 is 536870912 bytes of random data.
  if (std::system(("head -c " + std::to_string(mib << 20) + " /dev/urandom > " + file).c_str()) !=
      0) {
    return 1;
  }
  std::string sha;
  {
    FILE* p = popen(("sha256sum " + file).c_str(), "r");
    char buf[128] = {0};
    // sha256sum prints the 64 hex digits first, so only those are kept; if popen fails, sha stays
    // empty.
    if (p && fgets(buf, sizeof buf, p)) sha.assign(buf, 64);
    if (p) pclose(p);
  }
  // A release key of the bench's own: the shipped build trusts only real release keys.
  const std::string key = dir + "/release-key.pem";
  // Makes an ed25519 key pair in PEM; the private half signs the manifest and the public half
  // becomes the updater's trusted key.
  if (std::system(("openssl genpkey -algorithm ed25519 -out " + key + " && openssl pkey -in " +
                   key + " -pubout -out " + key + ".pub")
                      .c_str()) != 0) {
    return 1;
  }
  std::string pub_pem;
  {
    std::ifstream in(key + ".pub");
    pub_pem.assign(std::istreambuf_iterator<char>(in), {});
  }
  testing_release::ReleaseService svc;
  testing_release::Reply pkg;
  pkg.file = file;
  // Replies from /pkg are set to pieces of 262144 bytes.
  pkg.piece = 256 * 1024;
  svc.Set("/pkg", pkg);
  // The manifest's asset entry names the served URL with the file's size and SHA-256, which the
  // updater's download is given to match.
  const std::string manifest =
      nlohmann::json{
          {"latest",
           {{"version", "99.0.0"},
            {"asset", {{"url", svc.Base() + "/pkg"}, {"size", mib << 20}, {"sha256", sha}}}}}}
          .dump();
  svc.Set("/v1/version", testing_release::Body(200, manifest));
  svc.Set("/v1/version.sig",
          testing_release::Body(200, testing_release::ReleaseService::Sign(manifest, key)));
  update::Options o;
  if (auto k = update::ReleaseKeyFromPem(pub_pem)) o.trusted_keys.push_back(*k);
  o.base_url = svc.Base();
  o.cache_dir = dir + "/cache";
  update::Updater up(&em, o);
  (void)up.CheckNow("1.1.4", "");
  std::mutex mu;
  std::condition_variable cv;
  bool ready = false;
  // Both outcomes set ready, so the wait below ends even when a download fails, and that failed
  // round is still timed.
  auto lid = em.Listen([&](const std::string& name, const nlohmann::json&) {
    if (name == "update:ready" || name == "update:failed") {
      std::lock_guard lk(mu);
      ready = true;
      cv.notify_all();
    }
  });
  std::vector<double> ours, theirs;
  for (int i = 0; i < 3; ++i) {
    ready = false;
    auto t0 = Clock::now();
    (void)up.Download();
    std::unique_lock lk(mu);
    // The predicate covers a notify that comes before the wait starts and any spurious wakeup.
    cv.wait(lk, [&] { return ready; });
    ours.push_back(Ms(Clock::now() - t0));
    lk.unlock();
    auto t1 = Clock::now();
    // The exit status is ignored, so a failed curl is still timed.
    int rc = std::system(("curl -s -o " + dir + "/curl-copy " + svc.Base() + "/pkg").c_str());
    (void)rc;
    theirs.push_back(Ms(Clock::now() - t1));
    // Emptying the cache makes every round start from an empty cache directory.
    fs::remove_all(dir + "/cache");
  }
  em.Unlisten(lid);
  // Throughput is MiB over the median seconds: a 1000 ms median prints 512 MiB/s.
  std::printf(
      "download of %d MiB: velmora %.0f MiB/s (with SHA-256 and fsync), curl %.0f MiB/s "
      "(median of 3)\n",
      mib, mib / (Median(ours) / 1000.0), mib / (Median(theirs) / 1000.0));
  store::Close();
  fs::remove_all(dir);
  return 0;
}
