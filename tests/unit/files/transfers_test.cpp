// Transfers against the test sshd: progress events, batches, folder walks, cancel, and the
// faults a copy must survive without destroying the target (the server's sftp process
// killed, a full local disk, the connection dropped).
#include <sys/fsuid.h>
#include <sys/mount.h>

#include <atomic>
#include <future>
#include <thread>

#include "bindings/file_bind.h"
#include "files_support.h"

namespace files_test {
namespace {

using Transfers = SftpFixture;

TEST_F(Transfers, ProgressOfSingleCopies) {
  // An empty file: one event, done, all zero.
  ASSERT_TRUE(mgr_->Upload(sid_, LocalFile("empty", ""), dir_ + "/empty"));
  auto ev = events_->ProgressOf("empty");
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_TRUE(ev[0]["done"]);
  EXPECT_EQ(ev[0]["transferred"], 0);
  EXPECT_EQ(ev[0]["total"], 0);
  EXPECT_EQ(ev[0]["percent"], 0.0);
  EXPECT_EQ(fs::file_size(dir_ + "/empty"), 0u);

  // 600 KiB: 256, 512 and 600 KiB, then the last event at 100 %.
  std::string six = RandomBytes(600 * 1024, 3);
  std::string local = LocalFile("six hundred 'k' 中.bin", six);
  ASSERT_TRUE(mgr_->Upload(sid_, local, dir_ + "/six hundred 'k' 中.bin"));
  ev = events_->ProgressOf("six hundred 'k' 中.bin");
  ASSERT_EQ(ev.size(), 4u);
  std::vector<int64_t> at;
  for (auto& e : ev) at.push_back(e["transferred"]);
  EXPECT_EQ(at, (std::vector<int64_t>{262144, 524288, 614400, 614400}));
  EXPECT_FALSE(ev[2]["done"]);
  EXPECT_TRUE(ev[3]["done"]);
  EXPECT_EQ(ev[3]["percent"], 100.0);
  EXPECT_EQ(ev[3]["direction"], "upload");
  EXPECT_EQ(ev[3]["jobId"], "");
  EXPECT_FALSE(ev[3].contains("error"));
  EXPECT_EQ(FileDigest(dir_ + "/six hundred 'k' 中.bin"), Digest(six));

  // A single-file DownloadPath: no batch events, no job id, the same bytes.
  events_->Clear();
  std::string big = RandomBytes(3 * 1024 * 1024 + 17, 4);
  RemoteFile("big \"q\".bin", big);
  std::string back = (local_ / "back.bin").string();
  ASSERT_TRUE(mgr_->DownloadPath(sid_, dir_ + "/big \"q\".bin", back));
  EXPECT_EQ(FileDigest(back), Digest(big));
  EXPECT_TRUE(events_->Batches().empty());
  ev = events_->ProgressOf("big \"q\".bin");
  ASSERT_FALSE(ev.empty());
  // One event per 256 KiB, not per request on the wire.
  EXPECT_EQ(ev.size(), 13u + 1u);
  for (auto& e : ev) EXPECT_EQ(e["jobId"], "");
  EXPECT_EQ(ev.back()["transferred"], static_cast<int64_t>(big.size()));
  EXPECT_TRUE(Temporaries(local_.string()).empty());
  EXPECT_TRUE(Temporaries(dir_).empty());

  // Download with an exact path replaces an existing file.
  WriteFile(back, "old");
  ASSERT_TRUE(mgr_->Download(sid_, dir_ + "/big \"q\".bin", back));
  EXPECT_EQ(FileDigest(back), Digest(big));
}

TEST_F(Transfers, LargeCopiesGoOverExtraChannels) {
  // A large file is read over the session's client and two more channels at once (each
  // served by its own sftp process on the server); the bytes, the events and the temporary
  // rules stay those of a single-channel copy, and the extra channels go when it is done.
  std::string data = RandomBytes((40 << 20) + 12345, 90);
  std::string src = RemoteFile("lanes.bin", data);
  std::string back = (local_ / "lanes.bin").string();
  size_t holders = 0;
  int looked = 0;  // a look at /proc is slow: the first few events tell
  events_->OnProgress([&](const json& e) {
    if (!e["done"] && looked++ < 3) holders = std::max(holders, HoldersOf(src).size());
  });
  ASSERT_TRUE(mgr_->Download(sid_, src, back));
  events_->OnProgress(nullptr);
  EXPECT_EQ(holders, static_cast<size_t>(files::kLanesPerCopy));
  EXPECT_EQ(FileDigest(back), Digest(data));
  auto ev = events_->ProgressOf("lanes.bin");
  ASSERT_EQ(ev.size(), 160u + 1u + 1u);
  for (size_t i = 0; i + 2 < ev.size(); ++i) {
    EXPECT_EQ(ev[i]["transferred"], static_cast<int64_t>((i + 1) * files::kProgressStep));
  }
  EXPECT_EQ(ev.back()["transferred"], static_cast<int64_t>(data.size()));
  EXPECT_TRUE(Temporaries(local_.string()).empty());
  // The extra channels' processes end with their channels; only the cached client stays.
  for (int i = 0; i < 600 && !HoldersOf(src).empty(); ++i) std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(HoldersOf(src).empty());

  // Two large downloads at once share the session's two extra channels: never more than
  // three sftp processes serve them (the channel limit of the server stays in reach).
  std::string src2 = RemoteFile("lanes2.bin", data);
  events_->Clear();
  std::mutex mu;  // guards most
  size_t most = 0;
  std::atomic<int> seen{0};
  events_->OnProgress([&](const json& e) {
    if (e["done"] || seen++ > 40) return;
    auto a = HoldersOf(src);
    auto b = HoldersOf(src2);
    a.insert(b.begin(), b.end());
    std::lock_guard lk(mu);
    most = std::max(most, a.size());
  });
  auto other = std::async(std::launch::async,
                          [&] { return mgr_->Download(sid_, src2, (local_ / "l2.bin").string()); });
  auto first = mgr_->Download(sid_, src, back);
  auto second = other.get();
  events_->OnProgress(nullptr);
  ASSERT_TRUE(first) << first.error().Message();
  ASSERT_TRUE(second) << second.error().Message();
  EXPECT_LE(most, static_cast<size_t>(1 + files::kMaxExtraLanes));
  EXPECT_EQ(FileDigest((local_ / "l2.bin").string()), Digest(data));
  EXPECT_EQ(FileDigest(back), Digest(data));

  // Uploads likewise write over three channels to the temporary, which replaces the target
  // whole.
  RemoteFile("up.bin", "older");
  std::string up = LocalFile("up.bin", data);
  holders = 0;
  looked = 0;
  const std::string tmp_part = fs::path(dir_).filename().string() + "/.up.bin.velmora-";
  events_->OnProgress([&](const json& e) {
    if (!e["done"] && looked++ < 3) holders = std::max(holders, HoldersOf(tmp_part).size());
  });
  ASSERT_TRUE(mgr_->Upload(sid_, up, dir_ + "/up.bin"));
  events_->OnProgress(nullptr);
  EXPECT_EQ(holders, static_cast<size_t>(files::kLanesPerCopy));
  EXPECT_EQ(FileDigest(dir_ + "/up.bin"), Digest(data));
  EXPECT_TRUE(Temporaries(dir_).empty());

  // A cancelled one leaves the file it would have replaced, and gives its channels back: the
  // next download has all three again.
  WriteFile(back, "kept");
  events_->OnProgress([&](const json& e) {
    if (!e["done"]) (void)mgr_->CancelTransfer(e["transferId"]);
  });
  EXPECT_FALSE(mgr_->Download(sid_, src, back));
  EXPECT_EQ(ReadAll(back), "kept");
  EXPECT_TRUE(Temporaries(local_.string()).empty());
  holders = 0;
  looked = 0;
  events_->OnProgress([&](const json& e) {
    if (!e["done"] && looked++ < 3) holders = std::max(holders, HoldersOf(src).size());
  });
  ASSERT_TRUE(mgr_->Download(sid_, src, back));
  events_->OnProgress(nullptr);
  EXPECT_EQ(holders, static_cast<size_t>(files::kLanesPerCopy));
}

TEST_F(Transfers, BatchUploadOfFilesAndFolders) {
  LocalFile("tree/a.txt", "a");
  LocalFile("tree/sub/b.txt", "bb");
  LocalFile("tree/sub/deeper/中 c.txt", "ccc");
  std::string loose = LocalFile("loose 'one'.txt", RandomBytes(70000, 5));
  // A symbolic-link loop inside the folder: reported, never followed, the rest copies.
  fs::create_symlink("loop2", local_ / "tree/loop1");
  fs::create_symlink("loop1", local_ / "tree/loop2");
  auto st = mgr_->UploadPathsBatch(sid_, {(local_ / "tree").string(), loose}, dir_);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().Message().find("loop1"), std::string::npos) << st.error().Message();
  EXPECT_EQ(ReadAll(dir_ + "/tree/sub/deeper/中 c.txt"), "ccc");
  EXPECT_EQ(ReadAll(dir_ + "/tree/a.txt"), "a");
  EXPECT_EQ(FileDigest(dir_ + "/loose 'one'.txt"), FileDigest(loose));
  auto b = events_->Batches();
  ASSERT_EQ(b.size(), 2u);
  EXPECT_EQ(b[0]["phase"], "start");
  EXPECT_EQ(b[0]["total"], 2);
  EXPECT_EQ(b[1]["phase"], "done");
  EXPECT_EQ(b[1]["batchId"], b[0]["batchId"]);
  EXPECT_EQ(b[1]["success"], 1);
  EXPECT_EQ(b[1]["failed"], 1);
  ASSERT_EQ(b[1]["errors"].size(), 1u);
  EXPECT_EQ(b[1]["errors"][0].get<std::string>().rfind("tree: ", 0), 0u);
  EXPECT_FALSE(b[1]["cancelled"]);
  for (auto& e : events_->Progress()) EXPECT_EQ(e["jobId"], b[0]["batchId"]);
  EXPECT_TRUE(Temporaries(dir_ + "/tree").empty());

  // Into the login directory when the remote folder is empty.
  std::string name = "vt-top-" + core::NewUuid().substr(0, 8) + ".txt";
  ASSERT_TRUE(mgr_->UploadPath(sid_, LocalFile(name, "top"), ""));
  EXPECT_EQ(ReadAll(home_ + "/" + name), "top");
  fs::remove(home_ + "/" + name);
}

TEST_F(Transfers, UnreadableSubfolderFailsItsItemOnly) {
  LocalFile("pub/ok.txt", "ok");
  LocalFile("pub/closed/secret.txt", "s");
  fs::permissions(local_, fs::perms::all);
  fs::permissions(local_ / "pub", fs::perms::all);
  fs::permissions(local_ / "pub/ok.txt", fs::perms::all);
  fs::permissions(local_ / "pub/closed", fs::perms::none);
  // Root reads any folder: the walk runs with the rights of an ordinary account (the file
  // system id is per thread, and the batch's threads inherit it).
  bool as_root = geteuid() == 0;
  if (as_root) setfsuid(65534);
  auto st = mgr_->UploadPathsBatch(sid_, {(local_ / "pub").string()}, dir_);
  if (as_root) setfsuid(0);
  fs::permissions(local_ / "pub/closed", fs::perms::all);
  ASSERT_FALSE(st);
  EXPECT_EQ(ReadAll(dir_ + "/pub/ok.txt"), "ok");
  EXPECT_FALSE(fs::exists(dir_ + "/pub/closed/secret.txt"));
  auto done = events_->Batches().back();
  EXPECT_EQ(done["success"], 0);
  EXPECT_EQ(done["failed"], 1);
  std::string line = done["errors"][0];
  EXPECT_NE(line.find((local_ / "pub/closed").string()), std::string::npos) << line;
}

TEST_F(Transfers, CancelOneFileOrTheWholeBatch) {
  // Cancel one file of a batch: its copy ends cancelled, leaves nothing, the others finish.
  std::vector<std::string> paths;
  for (int i = 0; i < 3; ++i)
    paths.push_back(LocalFile(fmt::format("f{}.bin", i), RandomBytes(2 << 20, 10 + i)));
  RemoteFile("f1.bin", "previous");  // an existing target stays as it was
  std::atomic<bool> cancelled{false};
  events_->OnProgress([&](const json& e) {
    if (e["fileName"] == "f1.bin" && !e["done"] && !cancelled.exchange(true)) {
      EXPECT_TRUE(mgr_->CancelTransfer(e["transferId"]));
    }
  });
  ASSERT_TRUE(mgr_->UploadPathsBatch(sid_, paths, dir_));
  events_->OnProgress(nullptr);
  auto f1 = events_->ProgressOf("f1.bin");
  ASSERT_FALSE(f1.empty());
  EXPECT_TRUE(f1.back()["done"]);
  EXPECT_TRUE(f1.back()["cancelled"]);
  EXPECT_EQ(ReadAll(dir_ + "/f1.bin"), "previous");
  EXPECT_EQ(FileDigest(dir_ + "/f0.bin"), FileDigest(paths[0]));
  EXPECT_EQ(FileDigest(dir_ + "/f2.bin"), FileDigest(paths[2]));
  auto done = events_->Batches().back();
  EXPECT_FALSE(done["cancelled"]);
  EXPECT_EQ(done["success"], 2);
  EXPECT_EQ(done["failed"], 0);
  EXPECT_TRUE(Temporaries(dir_).empty());

  // Cancel the batch while items wait at its gate: nothing more starts, the counts stay
  // below the total, and no partial file is left.
  events_->Clear();
  std::vector<std::string> many;
  for (int i = 0; i < 8; ++i)
    many.push_back(LocalFile(fmt::format("m{}.bin", i), RandomBytes(1 << 20, 20 + i)));
  std::atomic<bool> once{false};
  events_->OnProgress([&](const json& e) {
    if (!e["done"] && !once.exchange(true)) {
      EXPECT_TRUE(mgr_->CancelTransfer(e["jobId"]));
    }
  });
  std::string sub = RemoteDir("batch");
  ASSERT_TRUE(mgr_->UploadPathsBatch(sid_, many, sub));
  events_->OnProgress(nullptr);
  auto b = events_->Batches();
  ASSERT_EQ(b.size(), 2u);
  EXPECT_TRUE(b[1]["cancelled"]);
  EXPECT_EQ(b[1]["total"], 8);
  EXPECT_LT(b[1]["success"].get<int>() + b[1]["failed"].get<int>(), 8);
  EXPECT_TRUE(Temporaries(sub).empty());
  EXPECT_FALSE(mgr_->CancelTransfer(b[1]["batchId"]));  // ended: nothing runs under it
}

TEST_F(Transfers, FolderDownload) {
  RemoteDir("src/inner");
  RemoteFile("src/inner/deep 中.txt", "deep");
  for (int i = 0; i < 4; ++i)
    RemoteFile(fmt::format("src/file{}.txt", i), std::string(100 + i, 'x'));
  std::string target = (local_ / "dl").string();
  ASSERT_TRUE(mgr_->DownloadPath(sid_, dir_ + "/src", target));
  EXPECT_EQ(ReadAll(target + "/inner/deep 中.txt"), "deep");
  EXPECT_EQ(ReadAll(target + "/file3.txt"), std::string(103, 'x'));
  auto b = events_->Batches();
  ASSERT_EQ(b.size(), 2u);
  EXPECT_EQ(b[0]["direction"], "download");
  EXPECT_EQ(b[1]["success"], 5);
  EXPECT_EQ(b[1]["total"], 0);

  // The third file the server lists cannot be opened: the first two stay, whole; the third
  // leaves nothing; the error is returned and shown once.
  events_->Clear();
  std::string plain = RemoteDir("three");
  for (int i = 0; i < 4; ++i)
    RemoteFile(fmt::format("three/t{}.bin", i), RandomBytes(300000, 30 + i));
  auto listed = mgr_->ListRemote(sid_, plain);
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 4u);
  std::string third = (*listed)[2].path;
  ASSERT_EQ(chown(third.c_str(), 0, 0), 0);
  ASSERT_EQ(chmod(third.c_str(), 0600), 0);
  if (geteuid() != 0) GTEST_SKIP() << "needs a file the server's account cannot open";
  std::string out = (local_ / "three").string();
  auto st = mgr_->DownloadPath(sid_, plain, out);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message().rfind("打开远程文件失败: open " + third + ": ", 0), 0u)
      << st.error().Message();
  for (int i = 0; i < 2; ++i) {
    std::string name = (*listed)[i].name;
    EXPECT_EQ(FileDigest(out + "/" + name), FileDigest(plain + "/" + name));
  }
  EXPECT_FALSE(fs::exists(out + "/" + (*listed)[2].name));
  EXPECT_TRUE(Temporaries(out).empty());
  // Files read ahead of their turn still report one event per 256 KiB, and a file's events
  // all come before the next file's.
  std::vector<std::string> order;
  for (auto& e : events_->Progress()) {
    if (order.empty() || order.back() != e["fileName"]) order.push_back(e["fileName"]);
  }
  EXPECT_EQ(order, (std::vector<std::string>{(*listed)[0].name, (*listed)[1].name}));
  for (int i = 0; i < 2; ++i) {
    std::vector<int64_t> at;
    for (auto& e : events_->ProgressOf((*listed)[i].name)) at.push_back(e["transferred"]);
    EXPECT_EQ(at, (std::vector<int64_t>{262144, 300000, 300000})) << (*listed)[i].name;
  }
  b = events_->Batches();
  ASSERT_EQ(b.size(), 2u);
  EXPECT_EQ(b[1]["success"], 2);
  EXPECT_EQ(b[1]["failed"], 1);
  ASSERT_EQ(b[1]["errors"].size(), 1u);
  EXPECT_EQ(b[1]["errors"][0].get<std::string>().rfind("three: 打开远程文件失败", 0), 0u);

  // Cancelling a folder download: no error, the done event says cancelled.
  events_->Clear();
  std::string big = RemoteDir("bigdir");
  for (int i = 0; i < 3; ++i)
    RemoteFile(fmt::format("bigdir/b{}.bin", i), RandomBytes(2 << 20, 40 + i));
  events_->OnProgress([&](const json& e) {
    if (!e["done"]) mgr_->CancelTransfer(e["jobId"]);
  });
  ASSERT_TRUE(mgr_->DownloadPath(sid_, big, (local_ / "bigdir").string()));
  events_->OnProgress(nullptr);
  b = events_->Batches();
  ASSERT_EQ(b.size(), 2u);
  EXPECT_TRUE(b[1]["cancelled"]);
  EXPECT_TRUE(Temporaries((local_ / "bigdir").string()).empty());
}

TEST_F(Transfers, KilledServerSideKeepsTargets) {
  // The server's sftp process dies in the middle of an upload, then of a download: each copy
  // reports an error, the earlier target is intact, no temporary stays.
  std::string data = RandomBytes(24 << 20, 50);
  std::string local = LocalFile("k.bin", data);
  RemoteFile("k.bin", "previous remote");
  std::atomic<bool> killed{false};
  events_->OnProgress([&](const json& e) {
    if (e["done"] || killed) return;
    pid_t pid = HolderOf(fs::path(dir_).filename().string() + "/.k.bin.velmora-");
    if (pid > 0 && kill(pid, SIGKILL) == 0) killed = true;
  });
  auto up = mgr_->Upload(sid_, local, dir_ + "/k.bin");
  events_->OnProgress(nullptr);
  ASSERT_TRUE(killed);
  ASSERT_FALSE(up);
  EXPECT_EQ(ReadAll(dir_ + "/k.bin"), "previous remote");
  EXPECT_TRUE(Temporaries(dir_).empty());
  auto last = events_->ProgressOf("k.bin").back();
  EXPECT_TRUE(last["done"]);
  EXPECT_FALSE(last["error"].get<std::string>().empty());

  // The next operation opens a new client on the same connection.
  std::string src = RemoteFile("src.bin", data);
  std::string target = (local_ / "target.bin").string();
  WriteFile(target, "previous local");
  killed = false;
  events_->OnProgress([&](const json& e) {
    if (e["done"] || killed) return;
    pid_t pid = HolderOf(src);
    if (pid > 0 && kill(pid, SIGKILL) == 0) killed = true;
  });
  auto down = mgr_->Download(sid_, src, target);
  events_->OnProgress(nullptr);
  ASSERT_TRUE(killed);
  ASSERT_FALSE(down);
  EXPECT_EQ(ReadAll(target), "previous local");
  EXPECT_TRUE(Temporaries(local_.string()).empty());
  // And the session goes on working.
  auto again = mgr_->Download(sid_, src, target);
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_EQ(FileDigest(target), Digest(data));
}

TEST_F(Transfers, FullLocalDiskKeepsTarget) {
  fs::path mnt = local_ / "small";
  fs::create_directories(mnt);
  if (mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=1m") != 0) {
    GTEST_SKIP() << "cannot mount a small tmpfs here (" << std::strerror(errno)
                 << "): the full-disk case is not run";
  }
  std::string target = (mnt / "t.bin").string();
  WriteFile(target, "previous");
  std::string src = RemoteFile("two mib.bin", RandomBytes(2 << 20, 60));
  auto st = mgr_->Download(sid_, src, target);
  std::vector<std::string> left = Temporaries(mnt.string());
  std::string kept = ReadAll(target);
  umount2(mnt.c_str(), MNT_DETACH);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().Message().find("写入本地文件失败"), std::string::npos)
      << st.error().Message();
  EXPECT_NE(st.error().Message().find("No space left on device"), std::string::npos);
  EXPECT_EQ(kept, "previous");
  EXPECT_TRUE(left.empty());
  auto last = events_->ProgressOf("two mib.bin").back();
  EXPECT_TRUE(last["done"]);
  EXPECT_FALSE(last["cancelled"]);
  EXPECT_NE(last["error"].get<std::string>().find("No space"), std::string::npos);
}

TEST_F(Transfers, ConnectionDropWithFourCopiesInFlight) {
  ssh_test::Relay relay(sshd_->Port("main"));
  mgr_.reset();
  Connect(relay.port());
  std::vector<std::string> names;
  for (int i = 0; i < 8; ++i)
    LocalFile(fmt::format("drop/d{}.bin", i), RandomBytes(6 << 20, 70 + i));
  std::mutex mu;  // guards running
  std::set<std::string> running;
  std::atomic<bool> cut{false};
  events_->OnProgress([&](const json& e) {
    std::lock_guard lk(mu);
    if (e["done"]) {
      running.erase(e["transferId"]);
      return;
    }
    running.insert(e["transferId"]);
    if (running.size() == 4 && !cut.exchange(true)) relay.Cut();
  });
  auto st = mgr_->UploadPath(sid_, (local_ / "drop").string(), dir_);
  events_->OnProgress(nullptr);
  ASSERT_TRUE(cut);
  ASSERT_FALSE(st);
  // Every copy that was running reports its failure in its last event; no target holds a
  // part of its file.
  std::map<std::string, json> last;
  for (auto& e : events_->Progress()) last[e["transferId"]] = e;
  int failed = 0;
  for (auto& [id, e] : last) {
    EXPECT_TRUE(e["done"]) << e.dump();
    if (e.contains("error")) ++failed;
  }
  EXPECT_GE(failed, 4);
  for (int i = 0; i < 8; ++i) {
    std::string t = dir_ + fmt::format("/drop/d{}.bin", i);
    if (fs::exists(t)) {
      EXPECT_EQ(FileDigest(t), FileDigest((local_ / fmt::format("drop/d{}.bin", i)).string()));
    }
  }
}

}  // namespace
}  // namespace files_test
