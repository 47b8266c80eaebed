// Replacing what is there without loosening it (mode, group, links, folders that take no
// temporary), the move that overwrites after the user confirmed, and the bounds on a server
// that stops answering or lists without end.
#include <sys/stat.h>
#include <sys/types.h>

#include <algorithm>
#include <future>
#include <mutex>
#include <set>
#include <sstream>

#include "bindings/file_bind.h"
#include "bridge/registry.h"
#include "files/sftp_client.h"
#include "files_support.h"

namespace files_test {
namespace {

using Replace = SftpFixture;

uint32_t ModeOf(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode;
}

ino_t InodeOf(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

TEST_F(Replace, UploadsAndSavesKeepWhatTheyReplace) {
  // A key-like file: 0600 stays 0600 although the local copy is 0644.
  std::string key = RemoteFile("id.key", "old secret");
  ASSERT_EQ(chmod(key.c_str(), 0600), 0);
  std::string local = LocalFile("id.key", "new secret");
  ASSERT_EQ(chmod(local.c_str(), 0644), 0);
  ASSERT_TRUE(mgr_->Upload(sid_, local, key));
  EXPECT_EQ(ReadAll(key), "new secret");
  EXPECT_EQ(ModeOf(key) & 07777, 0600u);

  // A link (as in sites-enabled) stays a link; the file it points at gets the bytes.
  std::string real = RemoteFile("real.conf", "server { old }");
  ASSERT_EQ(chmod(real.c_str(), 0640), 0);
  std::string link = dir_ + "/enabled.conf";
  ASSERT_EQ(symlink("real.conf", link.c_str()), 0);
  (void)lchown(link.c_str(), uid_, gid_);
  ASSERT_TRUE(mgr_->Upload(sid_, LocalFile("enabled.conf", "server { new }"), link));
  EXPECT_TRUE(S_ISLNK(ModeOf(link)));
  EXPECT_EQ(ReadAll(real), "server { new }");
  EXPECT_EQ(ModeOf(real) & 07777, 0640u);

  // A folder the user may not write into, holding a file the user may write: the file is
  // written over in place, and the copy's last event says so.
  std::string locked = dir_ + "/locked";
  ASSERT_TRUE(fs::create_directory(locked));
  ASSERT_EQ(chmod(locked.c_str(), 0755), 0);
  std::string env = locked + "/app.env";
  WriteFile(env, "A=1\n");
  if (geteuid() == 0 && uid_ != 0) {
    ASSERT_EQ(chown(env.c_str(), 0, gid_), 0);  // root's, group-writable for the user's group
    ASSERT_EQ(chmod(env.c_str(), 0664), 0);
    events_->Clear();
    auto st = mgr_->Upload(sid_, LocalFile("app.env", "A=2\n"), env);
    ASSERT_TRUE(st) << st.error().Message();
    EXPECT_EQ(ReadAll(env), "A=2\n");
    EXPECT_EQ(ModeOf(env) & 07777, 0664u);
    auto ev = events_->ProgressOf("app.env");
    ASSERT_FALSE(ev.empty());
    EXPECT_EQ(ev.back()["inPlace"], true);
    EXPECT_TRUE(Temporaries(locked).empty());
  }

  // The editor's save goes through a temporary too (a new inode), with the same rules.
  std::string cfg = RemoteFile("app.yaml", "a: 1\n");
  ASSERT_EQ(chmod(cfg.c_str(), 0600), 0);
  ino_t before = InodeOf(cfg);
  bindings::FileBind bind(*mgr_);
  ASSERT_TRUE(bind.WriteFileRemote(sid_, cfg, "a: 2\n"));
  EXPECT_EQ(ReadAll(cfg), "a: 2\n");
  EXPECT_NE(InodeOf(cfg), before);
  EXPECT_EQ(ModeOf(cfg) & 07777, 0600u);
  ASSERT_TRUE(bind.WriteFileRemote(sid_, link, "server { saved }"));
  EXPECT_TRUE(S_ISLNK(ModeOf(link)));
  EXPECT_EQ(ReadAll(real), "server { saved }");
  EXPECT_TRUE(Temporaries(dir_).empty());

  // Downloads over a local file keep its mode, and write through a local link.
  std::string back = LocalFile("back.key", "x");
  ASSERT_EQ(chmod(back.c_str(), 0600), 0);
  ASSERT_TRUE(mgr_->Download(sid_, key, back));
  EXPECT_EQ(ReadAll(back), "new secret");
  EXPECT_EQ(ModeOf(back) & 07777, 0600u);
  std::string target = LocalFile("target.conf", "x");
  std::string llink = (local_ / "via-link.conf").string();
  ASSERT_EQ(symlink(target.c_str(), llink.c_str()), 0);
  ASSERT_TRUE(mgr_->Download(sid_, real, llink));
  EXPECT_TRUE(S_ISLNK(ModeOf(llink)));
  EXPECT_EQ(ReadAll(target), "server { saved }");
}

TEST_F(Replace, MoveOverwritesOnlyWhenAsked) {
  bindings::FileBind bind(*mgr_);
  bridge::Registry reg;
  bind.Register(reg);
  std::string from = RemoteFile("from.txt", "new");
  std::string to = RemoteFile("to.txt", "old");
  // The three-argument form and overwrite false refuse an existing target.
  for (const auto& args : {json::array({sid_, from, to}), json::array({sid_, from, to, false}),
                           json::array({sid_, from, to, nullptr})}) {
    auto r = reg.Call("FileBind.RenameRemote", args);
    ASSERT_FALSE(r) << args.dump();
    EXPECT_EQ(ReadAll(to), "old");
  }
  auto bad = reg.Call("FileBind.RenameRemote", json::array({sid_, from, to, "yes"}));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Code(), "bad_argument");
  auto ok = reg.Call("FileBind.RenameRemote", json::array({sid_, from, to, true}));
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_EQ(ReadAll(to), "new");
  EXPECT_FALSE(fs::exists(from));
  // A plain move to a free name still works in both forms.
  ASSERT_TRUE(reg.Call("FileBind.RenameRemote", json::array({sid_, to, dir_ + "/free.txt"})));
  EXPECT_EQ(ReadAll(dir_ + "/free.txt"), "new");
}

TEST_F(Replace, ListingIsBoundedByBytes) {
  std::string many = RemoteDir("many");
  for (int i = 0; i < 200; ++i) {
    std::string name = fmt::format("{:03d}-{}", i, std::string(200, 'n'));
    WriteFile(many + "/" + name, "");
  }
  files::ClientLimits limits;
  limits.listing_bytes = 32 * 1024;
  mgr_->SetClientLimits(limits);
  mgr_->CloseSession(sid_);  // the next call opens a client with the new limits
  auto l = mgr_->ListRemote(sid_, many);
  ASSERT_FALSE(l);
  EXPECT_EQ(l.error().Message(),
            "读取远程目录失败: readdir " + many + ": 目录列表超过 32768 字节的上限");
  // The client is still good for listings under the bound.
  auto small = mgr_->ListRemote(sid_, dir_);
  ASSERT_TRUE(small) << small.error().Message();
}

// The fixture's server whose SFTP runs as a separate sftp-server process per channel.
class StuckServer : public SftpFixture {
 protected:
  void SetUp() override {
    SftpFixture::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    int port = sshd_->Port("sftpproc");
    ASSERT_NE(port, 0) << "sftpproc server did not start";
    mgr_.reset();
    events_.reset();
    conn_.reset();
    Connect(port);
    std::ifstream pidf(sshd_->Dir() + "/sshd_sftpproc.pid");
    pidf >> sshd_pid_;
    ASSERT_GT(sshd_pid_, 0);
  }
  void TearDown() override {
    for (pid_t p : stopped_) {
      ::kill(p, SIGCONT);
    }
    SftpFixture::TearDown();
  }
  static pid_t ParentOf(pid_t pid) {
    std::ifstream st("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(st, line);
    auto close = line.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream rest(line.substr(close + 2));
    char state;
    pid_t ppid = 0;
    rest >> state >> ppid;
    return ppid;
  }
  // The sftp-server processes under this fixture's sshd.
  std::set<pid_t> SftpServers() {
    std::set<pid_t> out;
    for (auto& e : fs::directory_iterator("/proc")) {
      std::string n = e.path().filename().string();
      if (n.empty() || !std::isdigit(static_cast<unsigned char>(n[0]))) continue;
      std::ifstream comm(e.path() / "comm");
      std::string name;
      std::getline(comm, name);
      if (name != "sftp-server") continue;
      pid_t pid = std::atoi(n.c_str());
      for (pid_t p = ParentOf(pid); p > 1; p = ParentOf(p)) {
        if (p == sshd_pid_) {
          out.insert(pid);
          break;
        }
      }
    }
    return out;
  }
  // Stops every sftp-server of the session. A listing closes its handle without waiting for
  // the answer; a stop that caught that close would fail the client on its own a moment later
  // and the next call would open a fresh, running server. One more request first: the server
  // answers in order, so once its answer is in, nothing of ours waits.
  void StopAll() {
    ASSERT_TRUE(mgr_->HomeDir(sid_));
    for (pid_t p : SftpServers()) {
      if (stopped_.insert(p).second) {
        ASSERT_EQ(::kill(p, SIGSTOP), 0);
      }
    }
  }
  pid_t sshd_pid_ = 0;
  std::set<pid_t> stopped_;
};

TEST_F(StuckServer, RequestsTimeOutAndTheClientIsReopened) {
  files::ClientLimits limits;
  limits.request_timeout = std::chrono::milliseconds(400);
  mgr_->SetClientLimits(limits);
  mgr_->CloseSession(sid_);
  RemoteFile("keep.bin", "keep");
  ASSERT_TRUE(mgr_->ListRemote(sid_, dir_));
  ASSERT_FALSE(SftpServers().empty());
  StopAll();

  // A listing fails on the time-out instead of waiting for the tab to close.
  auto l = mgr_->ListRemote(sid_, dir_);
  ASSERT_FALSE(l);
  EXPECT_NE(l.error().Message().find("SFTP 服务器无响应"), std::string::npos)
      << l.error().Message();
  // The next call opens a new client (a new sftp-server process) and works.
  auto again = mgr_->ListRemote(sid_, dir_);
  ASSERT_TRUE(again) << again.error().Message();

  // A copy whose requests fill the channel while the server is stopped ends too, and the
  // target stays whole.
  StopAll();
  std::string big = LocalFile("big.bin", RandomBytes(8 << 20, 5));
  auto up = mgr_->Upload(sid_, big, dir_ + "/keep.bin");
  ASSERT_FALSE(up);
  EXPECT_EQ(ReadAll(dir_ + "/keep.bin"), "keep");

  // A cancel (here the bound call's deadline) reaches a request that waits on the server.
  limits.request_timeout = std::chrono::minutes(5);
  mgr_->SetClientLimits(limits);
  mgr_->CloseSession(sid_);
  ASSERT_TRUE(mgr_->ListRemote(sid_, dir_));
  StopAll();
  auto ctx =
      core::Context::WithTimeout(core::Context::Background(), std::chrono::milliseconds(300));
  auto cut = mgr_->ListRemote(sid_, dir_, &ctx);
  ASSERT_FALSE(cut);
  EXPECT_TRUE(ctx.Done());
}

}  // namespace
}  // namespace files_test

namespace files_test {
namespace {

TEST_F(Replace, SmallFilesOfAFolderGoOutTogetherInOrder) {
  // 40 small files, a large one among them, a subfolder, an existing 0600 target and a link
  // on the server: every file arrives, events end in the listing's order, and files overlap:
  // as some file ends, later ones are already on their way (which one shows it depends on the
  // machine's pace, so the most seen at any end counts).
  std::vector<std::string> order;
  for (int i = 0; i < 40; ++i) {
    std::string name = fmt::format("f{:02d}.txt", i);
    LocalFile("up/" + name, RandomBytes(100 + i * 37, 200 + i));
    order.push_back(name);
    if (i == 20) {
      LocalFile("up/f20.txt~big", RandomBytes(3 << 20, 7));
      order.push_back("f20.txt~big");
    }
  }
  LocalFile("up/sub/inner.txt", "inner");
  order.push_back("inner.txt");
  std::string remote = RemoteDir("up");
  std::string keep = RemoteFile("up/f03.txt", "old");
  ASSERT_EQ(chmod(keep.c_str(), 0600), 0);
  std::string real = RemoteFile("elsewhere.txt", "old");
  ASSERT_EQ(symlink(real.c_str(), (remote + "/f05.txt").c_str()), 0);

  std::mutex ahead_mu;  // guards ahead and ended_before
  size_t ahead = 0;
  std::set<std::string> ended_before;
  events_->OnProgress([&](const json& e) {
    if (!e["done"]) return;
    std::lock_guard lk(ahead_mu);
    ended_before.insert(e["fileName"].get<std::string>());
    // Files whose bytes already went out (a temporary or the renamed file) and that have not
    // ended yet.
    size_t now = 0;
    for (const auto& n : Names(remote)) {
      if (n == "sub" || n == "f03.txt" || n == "f05.txt") continue;
      // A temporary is named ".<name>.velmora-<id>.part".
      size_t tmp = n.find(".velmora-");
      std::string base = n.starts_with('.') && tmp != std::string::npos ? n.substr(1, tmp - 1) : n;
      if (!ended_before.contains(base)) ++now;
    }
    ahead = std::max(ahead, now);
  });
  auto st = mgr_->UploadPath(sid_, (local_ / "up").string(), dir_);
  events_->OnProgress(nullptr);
  ASSERT_TRUE(st) << st.error().Message();
  std::vector<std::string> ended;
  for (auto& e : events_->Progress()) {
    if (e["done"]) ended.push_back(e["fileName"]);
    EXPECT_FALSE(e.contains("error")) << e.dump();
  }
  EXPECT_EQ(ended, order);
  EXPECT_GE(ahead, 1u);
  for (const auto& n : order) {
    if (n == "inner.txt") continue;
    EXPECT_EQ(FileDigest(remote + "/" + n), FileDigest((local_ / "up" / n).string())) << n;
  }
  EXPECT_EQ(ReadAll(remote + "/sub/inner.txt"), "inner");
  EXPECT_EQ(ModeOf(keep) & 07777, 0600u);
  EXPECT_TRUE(S_ISLNK(ModeOf(remote + "/f05.txt")));
  EXPECT_EQ(FileDigest(real), FileDigest((local_ / "up/f05.txt").string()));
  EXPECT_TRUE(Temporaries(remote).empty());
}

}  // namespace
}  // namespace files_test
