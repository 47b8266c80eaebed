// The collector against real parts: local sessions on this machine's /proc, SSH sessions on
// the sshd fixture (the same machine, so the remote figures must agree with the local ones).
#include "monitor/collector.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "app/providers.h"
#include "bindings/connection_bind.h"
#include "bindings/host_bind.h"
#include "bindings/monitor_bind.h"
#include "monitor/ssh_collector.h"
#include "unit/app/ssh_app_support.h"
#include "unit/store/store_fixture.h"

using namespace std::chrono_literals;
using nlohmann::json;
using namespace app_test;

namespace {

int64_t MemTotalBytes() {
  std::ifstream in("/proc/meminfo");
  std::string key;
  int64_t kb = 0;
  in >> key >> kb;
  return key == "MemTotal:" ? kb * 1024 : -1;
}

int64_t UsableCpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return -1;
  return CPU_COUNT(&set);
}

// Snapshots per session as the page receives them, with the time each arrived.
class Snapshots {
 public:
  explicit Snapshots(bridge::Emitter& em) : em_(em) {
    id_ = em_.Listen([this](const std::string& name, const json& data) {
      if (name.rfind("monitor:snapshot:", 0) != 0) return;
      std::lock_guard lk(mu_);
      got_[name.substr(17)].push_back({std::chrono::steady_clock::now(), data});
      cv_.notify_all();
    });
  }
  ~Snapshots() { em_.Unlisten(id_); }
  struct Got {
    std::chrono::steady_clock::time_point at;
    json data;
  };
  std::vector<Got> WaitCount(const std::string& sid, size_t n) {
    std::unique_lock lk(mu_);
    cv_.wait_for(lk, 30s, [&] { return got_[sid].size() >= n; });
    return got_[sid];
  }
  size_t Count(const std::string& sid) {
    std::lock_guard lk(mu_);
    return got_[sid].size();
  }

 private:
  bridge::Emitter& em_;
  uint64_t id_;
  std::mutex mu_;  // guards got_
  std::condition_variable cv_;
  std::map<std::string, std::vector<Got>> got_;
};

class CollectorTest : public testutil::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    vault_.Unlock(vault::SecretBytes(std::string(32, 'k')));
    collector_.FollowSessionEndings();
    conn_.Register(reg_);
    hosts_.Register(reg_);
    monitor_.Register(reg_);
  }
  core::Result<json> Call(const std::string& name, json args) { return reg_.Call(name, args); }
  std::string OpenSsh(testing_sshd::Sshd* sshd) {
    auto host = Call("HostBind.AddHost",
                     json::array({SshForm(
                         "m", sshd->Port("main"), sshd->User(),
                         {{"authType", "private_key"}, {"privateKey", sshd->Key("ed25519")}})}));
    EXPECT_TRUE(host) << host.error().Message();
    host_id_ = host->get<std::string>();
    auto sid = Call("ConnectionBind.ConnectSSH", json::array({host_id_}));
    EXPECT_TRUE(sid) << sid.error().Message();
    return sid ? sid->get<std::string>() : "";
  }
  // Waits until the session's collection is gone (the ending notice runs on another thread).
  bool WaitStopped(const std::string& sid) {
    for (int i = 0; i < 400; ++i) {
      if (!collector_.AutoPeriod(sid)) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  core::Logger quiet_{nullptr, nullptr};
  vault::Vault vault_;
  bridge::Emitter em_;
  Snapshots snaps_{em_};
  connection::Manager m_{&em_, std::make_shared<app::dbCredentialProvider>(vault_),
                         std::make_shared<app::dbFingerprintStore>(),
                         std::make_shared<app::dbHostProvider>(), &quiet_};
  monitor::Collector collector_{m_, &em_};
  bindings::ConnectionBind conn_{m_, {}};
  bindings::HostBind hosts_{vault_};
  bindings::MonitorBind monitor_{collector_};
  bridge::Registry reg_;
  std::string host_id_;
};

TEST_F(CollectorTest, LocalSnapshotReadsThisMachine) {
  auto sid = m_.ConnectLocal();
  ASSERT_TRUE(sid) << sid.error().Message();
  auto j = Call("MonitorBind.GetSnapshot", json::array({*sid}));
  ASSERT_TRUE(j) << j.error().Message();
  EXPECT_EQ((*j)["hostId"], "local");
  EXPECT_EQ((*j)["cpu"]["cores"], sysconf(_SC_NPROCESSORS_ONLN));
  EXPECT_EQ((*j)["memory"]["total"], MemTotalBytes());
  EXPECT_GT((*j)["memory"]["used"].get<int64_t>(), 0);
  EXPECT_GT((*j)["disk"]["total"].get<int64_t>(), 0);
  EXPECT_GT((*j)["processCount"].get<int64_t>(), 1);
  double usage = (*j)["cpu"]["usage"];
  EXPECT_GE(usage, 0);
  EXPECT_LE(usage, 100);
  EXPECT_TRUE(core::ParseRfc3339((*j)["timestamp"].get<std::string>()));
  (void)m_.Disconnect(*sid);
}

TEST_F(CollectorTest, UnknownSessionsAndStopsThatDoNothing) {
  for (const char* id : {"nope", "", "ssh-x-1", "../../etc/passwd"}) {
    SCOPED_TRACE(id);
    auto r = Call("MonitorBind.GetSnapshot", json::array({id}));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), std::string("会话不存在: ") + id);
    EXPECT_TRUE(Call("MonitorBind.StopAutoCollect", json::array({id})));
  }
  EXPECT_FALSE(Call("MonitorBind.StartAutoCollect", json::array({"x", "soon"})));
}

TEST_F(CollectorTest, PeriodsAreFlooredAndTheFirstStartWins) {
  auto sid = m_.ConnectLocal();
  ASSERT_TRUE(sid) << sid.error().Message();
  struct Case {
    int64_t asked;
    int64_t period;
  } cases[] = {{0, 1000},    {500, 1000},  {-5, 1000},
               {1000, 1000}, {3000, 3000}, {INT64_MAX, monitor::kMaxPeriod.count()}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.asked);
    ASSERT_TRUE(Call("MonitorBind.StartAutoCollect", json::array({*sid, c.asked})));
    ASSERT_TRUE(Call("MonitorBind.StartAutoCollect", json::array({*sid, 7000})));
    EXPECT_EQ(collector_.AutoPeriod(*sid), std::chrono::milliseconds(c.period));
    ASSERT_TRUE(Call("MonitorBind.StopAutoCollect", json::array({*sid})));
    EXPECT_FALSE(collector_.AutoPeriod(*sid));
  }
  // A session that does not exist: accepted, and nothing runs for it.
  ASSERT_TRUE(Call("MonitorBind.StartAutoCollect", json::array({"no-such-session", 1000})));
  EXPECT_FALSE(collector_.AutoPeriod("no-such-session"));
  (void)m_.Disconnect(*sid);
}

TEST_F(CollectorTest, RemoteSnapshotMatchesThisMachine) {
  REQUIRE_SSHD();
  std::string sid = OpenSsh(sshd);
  ASSERT_FALSE(sid.empty());
  auto remote = Call("MonitorBind.GetSnapshot", json::array({sid}));
  ASSERT_TRUE(remote) << remote.error().Message();
  EXPECT_EQ((*remote)["hostId"], host_id_);
  EXPECT_EQ((*remote)["cpu"]["cores"], UsableCpus());
  EXPECT_EQ((*remote)["memory"]["total"], MemTotalBytes());
  EXPECT_GT((*remote)["disk"]["total"].get<int64_t>(), 0);
  EXPECT_GT((*remote)["processCount"].get<int64_t>(), 1);
  EXPECT_GT((*remote)["cpu"]["load1"].get<double>() + (*remote)["cpu"]["load5"].get<double>() +
                (*remote)["cpu"]["load15"].get<double>(),
            0);

  // The local reader sees the same memory and the same root file system.
  auto local_sid = m_.ConnectLocal();
  ASSERT_TRUE(local_sid);
  auto local = Call("MonitorBind.GetSnapshot", json::array({*local_sid}));
  ASSERT_TRUE(local);
  EXPECT_EQ((*local)["memory"]["total"], (*remote)["memory"]["total"]);
  EXPECT_EQ((*local)["disk"]["total"], (*remote)["disk"]["total"]);
  (void)m_.Disconnect(*local_sid);
}

TEST_F(CollectorTest, RemoteCollectionRunsAtTheFlooredPeriodUntilStopped) {
  REQUIRE_SSHD();
  std::string sid = OpenSsh(sshd);
  ASSERT_FALSE(sid.empty());
  ASSERT_TRUE(Call("MonitorBind.StartAutoCollect", json::array({sid, 200})));
  ASSERT_TRUE(Call("MonitorBind.StartAutoCollect", json::array({sid, 60000})));
  auto got = snaps_.WaitCount(sid, 3);
  ASSERT_GE(got.size(), 3u);
  for (size_t i = 1; i < got.size(); ++i) {
    // Never sooner than the floored period (a lower bound only: slow machines may be later).
    EXPECT_GE(got[i].at - got[i - 1].at, 900ms) << i;
    EXPECT_EQ(got[i].data["hostId"], host_id_);
  }
  ASSERT_TRUE(Call("MonitorBind.StopAutoCollect", json::array({sid})));
  EXPECT_FALSE(collector_.AutoPeriod(sid));
  // A measurement running at the stop still lands; after it nothing more comes.
  std::this_thread::sleep_for(1500ms);
  size_t settled = snaps_.Count(sid);
  std::this_thread::sleep_for(2500ms);
  EXPECT_EQ(snaps_.Count(sid), settled);
}

// The script's figures come from standard output only: a tool missing from PATH (free,
// netstat) or one that complains on standard error (a busybox ps) used to push its words
// into the last section and read the process count as 0.
TEST_F(CollectorTest, RemoteFiguresIgnoreStandardErrorAndMissingTools) {
  REQUIRE_SSHD();
  std::string sid = OpenSsh(sshd);
  ASSERT_FALSE(sid.empty());
  // A PATH on the server (this machine) holding only some of the tools; the server may log in
  // as another user, so the folder is readable by everyone.
  namespace fs = std::filesystem;
  std::string dir = testing::TempDir() + "velmora-metrics-path-" + std::to_string(::getpid());
  fs::remove_all(dir);
  fs::create_directories(dir);
  ::chmod(dir.c_str(), 0755);
  auto which = [](const std::string& tool) -> std::string {
    for (const char* d : {"/usr/bin/", "/bin/", "/usr/sbin/", "/sbin/"}) {
      if (::access((d + tool).c_str(), X_OK) == 0) return d + tool;
    }
    return "";
  };
  for (const char* tool : {"sh", "cat", "head", "sleep", "df", "awk", "nproc", "ss", "wc"}) {
    ASSERT_FALSE(which(tool).empty()) << tool;
    fs::create_symlink(which(tool), dir + "/" + tool);
  }
  {
    std::ofstream ps(dir + "/ps");
    ps << "#!/bin/sh\necho 'ps: unrecognized option, showing what I can' >&2\nexec " << which("ps")
       << " \"$@\"\n";
  }
  ::chmod((dir + "/ps").c_str(), 0755);

  auto client = m_.GetSSHClient(sid);
  ASSERT_TRUE(client);
  auto conn = (*client)->Connection();
  ASSERT_TRUE(conn);
  core::Context ctx = core::Context::WithTimeout(core::Context::Background(), 30s);
  auto snap = monitor::MeasureRemote(*conn, ctx, host_id_,
                                     "export PATH=" + dir + "; " + monitor::RemoteMetricsCommand());
  fs::remove_all(dir);
  ASSERT_TRUE(snap) << snap.error().Message();
  EXPECT_GT(snap->process_count, 1);
  EXPECT_EQ(snap->cpu.cores, UsableCpus());
  EXPECT_GT(snap->disk.total, 0);
  EXPECT_GT(snap->network.connections, 0);
  EXPECT_EQ(snap->memory.total, 0);  // free is missing: no figure rather than a wrong one
  (void)m_.Disconnect(sid);
}

TEST_F(CollectorTest, EndingSessionsStopTheirCollection) {
  REQUIRE_SSHD();
  // A dropped connection, and a closed tab.
  std::string dropped = OpenSsh(sshd);
  ASSERT_FALSE(dropped.empty());
  ASSERT_TRUE(Call("MonitorBind.StartAutoCollect", json::array({dropped, 1000})));
  auto client = m_.GetSSHClient(dropped);
  ASSERT_TRUE(client);
  (*client)->Connection()->Close();
  EXPECT_TRUE(WaitStopped(dropped));

  auto local = m_.ConnectLocal();
  ASSERT_TRUE(local);
  ASSERT_TRUE(Call("MonitorBind.StartAutoCollect", json::array({*local, 1000})));
  ASSERT_TRUE(Call("ConnectionBind.Disconnect", json::array({*local})));
  EXPECT_FALSE(collector_.AutoPeriod(*local));

  // Quitting stops whatever still runs.
  auto other = m_.ConnectLocal();
  ASSERT_TRUE(other);
  ASSERT_TRUE(Call("MonitorBind.StartAutoCollect", json::array({*other, 1000})));
  collector_.StopAll();
  EXPECT_FALSE(collector_.AutoPeriod(*other));
  m_.CloseAll();
}

}  // namespace
