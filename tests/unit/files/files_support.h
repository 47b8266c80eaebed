#pragma once
// A session on the test sshd with a file manager on it, a scratch folder on the server (the
// server runs on this machine, so its files are also local paths), and the page's view of
// the progress and batch events.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "bridge/emitter.h"
#include "connection/session_manager.h"
#include "core/uuid.h"
#include "files/file_manager.h"
#include "unit/ssh/ssh_test_support.h"

namespace files_test {

using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;

// Progress and batch events as the page receives them, in order.
class Events {
 public:
  explicit Events(bridge::Emitter& em) : em_(em) {
    id_ = em_.Listen([this](const std::string& name, const json& data) {
      std::function<void(const json&)> hook;
      {
        std::lock_guard lk(mu_);
        if (name.rfind("file:progress:", 0) == 0) {
          progress_.push_back(data);
          hook = on_progress_;
        } else if (name.rfind("file:upload:", 0) == 0) {
          batches_.push_back(data);
        }
      }
      cv_.notify_all();
      if (hook) hook(data);
    });
  }
  ~Events() { em_.Unlisten(id_); }
  // Runs on the copy's own thread for every progress event (the copy waits for it).
  void OnProgress(std::function<void(const json&)> fn) {
    std::lock_guard lk(mu_);
    on_progress_ = std::move(fn);
  }
  std::vector<json> Progress() {
    std::lock_guard lk(mu_);
    return progress_;
  }
  std::vector<json> Batches() {
    std::lock_guard lk(mu_);
    return batches_;
  }
  std::vector<json> ProgressOf(const std::string& file_name) {
    std::vector<json> out;
    for (auto& e : Progress()) {
      if (e["fileName"] == file_name) out.push_back(e);
    }
    return out;
  }
  bool WaitFor(
      const std::function<bool(const std::vector<json>&, const std::vector<json>&)>& pred) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, 60s, [&] { return pred(progress_, batches_); });
  }
  void Clear() {
    std::lock_guard lk(mu_);
    progress_.clear();
    batches_.clear();
  }

 private:
  bridge::Emitter& em_;
  uint64_t id_ = 0;
  std::mutex mu_;  // guards progress_, batches_, on_progress_
  std::condition_variable cv_;
  std::vector<json> progress_, batches_;
  std::function<void(const json&)> on_progress_;
};

inline std::string Digest(const std::string& bytes) {
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), md);
  std::string hex;
  for (unsigned char c : md) hex += fmt::format("{:02x}", c);
  return hex;
}

inline std::string RandomBytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (size_t i = 0; i < n; i += 4) {
    uint32_t v = rng();
    std::memcpy(s.data() + i, &v, std::min<size_t>(4, n - i));
  }
  return s;
}

inline std::string ReadAll(const std::string& path) {
  std::ifstream f(path, std::ios::binary | std::ios::ate);
  if (!f) return "";
  std::string s(static_cast<size_t>(f.tellg()), '\0');
  f.seekg(0);
  f.read(s.data(), static_cast<std::streamsize>(s.size()));
  return s;
}

inline std::string FileDigest(const std::string& path) { return Digest(ReadAll(path)); }

inline void WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Names in a folder (local view), sorted.
inline std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto& e : fs::directory_iterator(dir, ec)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// Temporaries a copy leaves beside its target while it runs.
inline std::vector<std::string> Temporaries(const std::string& dir) {
  std::vector<std::string> out;
  for (auto& n : Names(dir)) {
    if (n.find(".velmora-") != std::string::npos && n.size() > 5 &&
        n.compare(n.size() - 5, 5, ".part") == 0) {
      out.push_back(n);
    }
  }
  return out;
}

// The server's sftp processes (sshd children) holding a file open. Used to end the server's sftp process (and
// only it) in the middle of a copy, and to count the channels a copy reads over.
inline std::set<pid_t> HoldersOf(const std::string& path_part) {
  std::set<pid_t> out;
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return out;
  while (dirent* p = readdir(proc)) {
    if (!std::isdigit(static_cast<unsigned char>(p->d_name[0]))) continue;
    std::string base = std::string("/proc/") + p->d_name;
    std::ifstream comm(base + "/comm");
    std::string name;
    std::getline(comm, name);
    // The fixture serves SFTP inside sshd (internal-sftp); a system server may run sftp-server.
    if (name.find("sftp") == std::string::npos && name.find("sshd") == std::string::npos) continue;
    DIR* fds = opendir((base + "/fd").c_str());
    if (fds == nullptr) continue;
    while (dirent* fd = readdir(fds)) {
      char target[4096];
      ssize_t n = readlink((base + "/fd/" + fd->d_name).c_str(), target, sizeof target);
      if (n > 0 && std::string_view(target, static_cast<size_t>(n)).find(path_part) !=
                       std::string_view::npos) {
        out.insert(std::atoi(p->d_name));
        break;
      }
    }
    closedir(fds);
  }
  closedir(proc);
  return out;
}

inline pid_t HolderOf(const std::string& path_part) {
  auto all = HoldersOf(path_part);
  return all.empty() ? -1 : *all.begin();
}

// One SSH session of the fixture's main server, a file manager on it, and a scratch folder
// in the login directory (removed afterwards).
class SftpFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    sshd_ = testing_sshd::Sshd::Get();
    if (sshd_ == nullptr) {
      if (testing_sshd::Sshd::Required()) GTEST_FAIL() << testing_sshd::Sshd::Reason();
      GTEST_SKIP() << "sshd fixture unavailable: " << testing_sshd::Sshd::Reason();
    }
    Connect(sshd_->Port("main"));
    auto home = mgr_->HomeDir(sid_);
    ASSERT_TRUE(home) << home.error().Message();
    home_ = *home;
    dir_ = home_ + "/vt-" + core::NewUuid().substr(0, 8);
    ASSERT_TRUE(mgr_->MakeDirRemote(sid_, dir_));
    local_ = fs::temp_directory_path() / ("velmora-files-" + core::NewUuid().substr(0, 8));
    fs::create_directories(local_);
    if (passwd* pw = getpwnam(sshd_->User().c_str())) {
      uid_ = pw->pw_uid;
      gid_ = pw->pw_gid;
    }
  }
  void TearDown() override {
    if (!dir_.empty()) {
      std::error_code ec;
      fs::permissions(dir_, fs::perms::all, ec);
      fs::remove_all(dir_, ec);
    }
    if (!local_.empty()) {
      std::error_code ec;
      fs::remove_all(local_, ec);
    }
    mgr_.reset();
    events_.reset();
    conn_.reset();
  }

  void Connect(int port) {
    creds_ = std::make_shared<ssh_test::MemCredentials>();
    fps_ = std::make_shared<ssh_test::MemFingerprints>();
    hosts_ = std::make_shared<ssh_test::MemHosts>();
    store::Host h;
    h.id = "h";
    h.name = "host h";
    h.type = "ssh";
    h.address = "127.0.0.1";
    h.port = port;
    h.username = sshd_->User();
    h.auth_type = "private_key";
    hosts_->hosts["h"] = h;
    creds_->creds["h"] = connection::Credentials("", sshd_->Key("ed25519"), "");
    conn_ = std::make_unique<connection::Manager>(&em_, creds_, fps_, hosts_);
    events_ = std::make_unique<Events>(em_);
    mgr_ = std::make_shared<files::Manager>(*conn_, &em_);
    conn_->AddEndingSubscriber([fm = std::weak_ptr<files::Manager>(mgr_)](
                                   const std::string& sid, connection::SessionEnding) {
      if (auto m = fm.lock()) m->CloseSession(sid);
    });
    auto sid = conn_->ConnectSSH(core::Context::Background(), h);
    ASSERT_TRUE(sid) << sid.error().Message();
    sid_ = *sid;
  }

  // A file or folder made here for the server's user (as root the server runs as another
  // account).
  void Own(const std::string& path) {
    if (geteuid() == 0 && uid_ != 0) (void)chown(path.c_str(), uid_, gid_);
  }
  std::string RemoteFile(const std::string& rel, const std::string& bytes) {
    std::string p = dir_ + "/" + rel;
    WriteFile(p, bytes);
    Own(p);
    return p;
  }
  std::string RemoteDir(const std::string& rel) {
    std::string p = dir_ + "/" + rel;
    fs::create_directories(p);
    Own(p);
    return p;
  }
  std::string LocalFile(const std::string& rel, const std::string& bytes) {
    std::string p = (local_ / rel).string();
    fs::create_directories(fs::path(p).parent_path());
    WriteFile(p, bytes);
    return p;
  }

  testing_sshd::Sshd* sshd_ = nullptr;
  bridge::Emitter em_;
  std::shared_ptr<ssh_test::MemCredentials> creds_;
  std::shared_ptr<ssh_test::MemFingerprints> fps_;
  std::shared_ptr<ssh_test::MemHosts> hosts_;
  std::unique_ptr<connection::Manager> conn_;
  std::unique_ptr<Events> events_;
  std::shared_ptr<files::Manager> mgr_;
  std::string sid_, home_, dir_;
  fs::path local_;
  uid_t uid_ = 0;
  gid_t gid_ = 0;
};

}  // namespace files_test
