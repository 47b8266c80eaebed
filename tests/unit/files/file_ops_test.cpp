// Remote file operations of the file panel and the editor against the test sshd: listing,
// creating, renaming, deleting, the editor's read and write, their error texts, and input
// that must be refused.
#include <sys/stat.h>

#include <cstdio>

#include "bindings/file_bind.h"
#include "core/logger.h"
#include "files/path_rules.h"
#include "files_support.h"

namespace files_test {
namespace {

TEST(FileRules, JoinSplitModeBinary) {
  struct Join {
    std::string dir, name, want;
  };
  for (const auto& c : std::vector<Join>{{"", "a", "a"},
                                         {".", "a", "a"},
                                         {"/", "a", "/a"},
                                         {"/x", "a", "/x/a"},
                                         {"/x/", "a", "/x/a"},
                                         {"rel", "a b", "rel/a b"}}) {
    EXPECT_EQ(files::JoinRemote(c.dir, c.name), c.want) << c.dir << " + " << c.name;
  }
  EXPECT_EQ(files::SplitRel("a\\b//c/"), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(files::ModeText(S_IFDIR | 0755), "drwxr-xr-x");
  EXPECT_EQ(files::ModeText(S_IFREG | 0640), "-rw-r-----");
  EXPECT_EQ(files::ModeText(S_IFLNK | 0777), "lrwxrwxrwx");
  EXPECT_EQ(files::ModeText(S_IFIFO | 0600), "prw-------");

  // Binary test on the first 8 KiB: a zero byte; more than 5 % control bytes.
  std::string five(100, 'a');
  for (int i = 0; i < 5; ++i) five[i * 10] = '\x01';
  std::string six = five;
  six[55] = '\x02';
  struct Bin {
    std::string data;
    bool binary;
    const char* what;
  };
  for (const auto& c : std::vector<Bin>{{"", false, "empty"},
                                        {"中文文本，没有问题\n", false, "CJK UTF-8"},
                                        {"tab\tcr\r\nlf\n", false, "tab, CR, LF"},
                                        {std::string("a\0b", 3), true, "a zero byte"},
                                        {five, false, "exactly 5 %"},
                                        {six, true, "6 %"},
                                        {std::string(8192, 'a') + std::string(1, '\0'), false,
                                         "a zero byte past 8 KiB"}}) {
    EXPECT_EQ(files::LooksBinary(c.data), c.binary) << c.what;
  }
}

TEST(FileRules, PathsFromOutsideAreBounded) {
  struct Case {
    std::string path;
    std::string error;  // empty: accepted
  };
  for (const auto& c : std::vector<Case>{
           {"/home/u/a b/'q\"/中文", ""},
           {"../x", ""},
           {std::string("/tmp/a\0/etc/passwd", 18), "路径包含 NUL 字符"},
           {"/tmp/" + std::string(5000, 'n'), "路径过长 (5005 字节，上限 4096)"},
           {"/tmp/" + std::string(300, 'n'), "名称过长 (300 字节，上限 255)"}}) {
    auto st = files::CheckRemotePath(c.path);
    EXPECT_EQ(st ? std::string() : st.error().Message(), c.error);
  }
  for (const auto& [name, ok] : std::vector<std::pair<std::string, bool>>{
           {"a", true}, {".x", true}, {"", false}, {".", false}, {"..", false}, {"a/b", false},
           {"a\\b", false}, {std::string("a\0", 2), false}}) {
    EXPECT_EQ(files::SafeEntryName(name), ok) << name;
  }
}

using FileOps = SftpFixture;

TEST_F(FileOps, ListMakeCreateRenameDelete) {
  RemoteFile("a b.txt", "x");
  RemoteFile("'quote\".txt", "y");
  RemoteFile("中文.txt", "z");
  RemoteDir("sub");
  RemoteFile(".hidden", "");

  auto want = std::vector<std::string>{"'quote\".txt", ".hidden", "a b.txt", "sub", "中文.txt"};
  for (const auto& d : {dir_, dir_ + "/"}) {
    auto l = mgr_->ListRemote(sid_, d);
    ASSERT_TRUE(l) << l.error().Message();
    std::vector<std::string> names;
    for (auto& f : *l) {
      names.push_back(f.name);
      EXPECT_EQ(f.path, dir_ + "/" + f.name);
      EXPECT_EQ(f.is_dir, f.name == "sub");
      EXPECT_EQ(f.mode[0], f.name == "sub" ? 'd' : '-');
    }
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, want);
  }
  // The login directory: names are their own paths.
  auto top = mgr_->ListRemote(sid_, "");
  ASSERT_TRUE(top);
  std::string mine = fs::path(dir_).filename().string();
  bool found = false;
  for (auto& f : *top) found |= (f.name == mine && f.path == mine);
  EXPECT_TRUE(found);
  auto root = mgr_->ListRemote(sid_, "/");
  ASSERT_TRUE(root);
  for (auto& f : *root) EXPECT_EQ(f.path, "/" + f.name);

  // Nested folders with their parents; an existing folder is no error.
  ASSERT_TRUE(mgr_->MakeDirRemote(sid_, dir_ + "/n1/n2/n3"));
  ASSERT_TRUE(mgr_->MakeDirRemote(sid_, dir_ + "/n1/n2"));
  EXPECT_TRUE(fs::is_directory(dir_ + "/n1/n2/n3"));

  // A new empty file; an existing one is truncated.
  ASSERT_TRUE(mgr_->CreateFileRemote(sid_, dir_ + "/new file"));
  EXPECT_EQ(fs::file_size(dir_ + "/new file"), 0u);
  ASSERT_TRUE(mgr_->CreateFileRemote(sid_, dir_ + "/a b.txt"));
  EXPECT_EQ(fs::file_size(dir_ + "/a b.txt"), 0u);

  // Rename rules, then a real move.
  struct Ren {
    std::string from, to, error_prefix;
  };
  for (const auto& c : std::vector<Ren>{
           {"/a", "/a", "源和目标路径相同"},
           {"/a", "/a/b", "不能在自身的子目录之间移动"},
           {"/a/b", "/a", "不能在自身的子目录之间移动"},
           {dir_ + "/missing", dir_ + "/x", "源路径不存在: lstat " + dir_ + "/missing: "}}) {
    auto st = mgr_->RenameRemote(sid_, c.from, c.to);
    ASSERT_FALSE(st) << c.from;
    EXPECT_EQ(st.error().Message().rfind(c.error_prefix, 0), 0u) << st.error().Message();
  }
  // "/ab" to "/a/x" is no move into itself (it fails later, on the server).
  auto ab = mgr_->RenameRemote(sid_, "/ab-velmora-none", "/a/x");
  ASSERT_FALSE(ab);
  EXPECT_NE(ab.error().Message(), "不能在自身的子目录之间移动");
  ASSERT_TRUE(mgr_->RenameRemote(sid_, dir_ + "/中文.txt", dir_ + "/sub/移动.txt"));
  EXPECT_EQ(ReadAll(dir_ + "/sub/移动.txt"), "z");

  // The panel's delete removes a folder with its content.
  bindings::FileBind bind(*mgr_);
  ASSERT_TRUE(bind.DeleteRemote(sid_, dir_ + "/n1"));
  EXPECT_FALSE(fs::exists(dir_ + "/n1"));
  ASSERT_TRUE(mgr_->DeleteRemote(sid_, dir_ + "/.hidden"));
  EXPECT_FALSE(fs::exists(dir_ + "/.hidden"));
  auto nonempty = mgr_->DeleteRemote(sid_, dir_ + "/sub");
  EXPECT_FALSE(nonempty);
}

TEST_F(FileOps, SessionErrors) {
  auto unknown = mgr_->ListRemote("ssh-none-1", "/");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().Message(), "会话不存在: ssh-none-1");

  auto local = conn_->ConnectLocal();
  ASSERT_TRUE(local) << local.error().Message();
  auto l = mgr_->ListRemote(*local, "/");
  ASSERT_FALSE(l);
  EXPECT_EQ(l.error().Message(), "获取 SSH 连接失败: 会话 " + *local + " 没有活跃的 SSH 连接");
  EXPECT_FALSE(mgr_->CancelTransfer("no-such-transfer"));

  auto missing = mgr_->ListRemote(sid_, dir_ + "/none");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message().rfind("读取远程目录失败: opendir " + dir_ + "/none: ", 0), 0u)
      << missing.error().Message();
  (void)conn_->Disconnect(*local);
}

TEST_F(FileOps, EditorReadAndWrite) {
  std::string exact(files::kEditorMaxBytes, 'a');
  RemoteFile("exact.txt", exact);
  RemoteFile("over.txt", exact + "b");
  RemoteFile("nul.bin", std::string("text\0more", 9));
  RemoteFile("cjk.txt", "你好，世界\n第二行\n");
  RemoteFile("six.bin", RandomBytes(6 * 1024 * 1024, 1));
  ASSERT_EQ(mkfifo((dir_ + "/fifo").c_str(), 0666), 0);
  Own(dir_ + "/fifo");

  // Logged with lengths only: never a byte of the file.
  char* buf = nullptr;
  size_t len = 0;
  FILE* mem = open_memstream(&buf, &len);
  {
    core::Logger log(mem);
    bindings::FileBind bind(*mgr_, &log);
    auto ok = bind.ReadFileRemote(sid_, dir_ + "/exact.txt");
    ASSERT_TRUE(ok) << ok.error().Message();
    EXPECT_EQ(ok->size(), files::kEditorMaxBytes);
    auto cjk = bind.ReadFileRemote(sid_, dir_ + "/cjk.txt");
    ASSERT_TRUE(cjk);
    EXPECT_EQ(*cjk, "你好，世界\n第二行\n");

    struct Bad {
      std::string path, error;
    };
    for (const auto& c : std::vector<Bad>{
             {dir_ + "/over.txt", "文件过大 (5.0 MB)，超过编辑器上限 5 MB。请用专业工具打开"},
             {dir_ + "/six.bin", "文件过大 (6.0 MB)，超过编辑器上限 5 MB。请用专业工具打开"},
             {dir_ + "/nul.bin", "检测到二进制内容，不支持用文本编辑器打开"},
             {dir_ + "/fifo", "打开远程文件失败: " + dir_ + "/fifo 不是普通文件"},
             {"/dev/null", "打开远程文件失败: /dev/null 不是普通文件"},
             {std::string("/etc/hostname\0x", 15), "打开远程文件失败: 路径包含 NUL 字符"}}) {
      auto r = bind.ReadFileRemote(sid_, c.path);
      ASSERT_FALSE(r) << c.path;
      EXPECT_EQ(r.error().Message(), c.error);
    }
    auto gone = bind.ReadFileRemote(sid_, dir_ + "/none");
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().Message().rfind("打开远程文件失败: stat " + dir_ + "/none: ", 0), 0u);

    // Written exactly as given (line endings kept), replacing the old content.
    std::string text = "line one\r\nзначение=1\n\ttabbed\n";
    ASSERT_TRUE(bind.WriteFileRemote(sid_, dir_ + "/cjk.txt", text));
    EXPECT_EQ(ReadAll(dir_ + "/cjk.txt"), text);
    std::string big = RandomBytes(300 * 1024, 2);
    ASSERT_TRUE(bind.WriteFileRemote(sid_, dir_ + "/big.txt", big));
    EXPECT_EQ(FileDigest(dir_ + "/big.txt"), Digest(big));
    auto fifo = bind.WriteFileRemote(sid_, dir_ + "/fifo", "x");
    ASSERT_FALSE(fifo);
    EXPECT_EQ(fifo.error().Message(), "创建远程文件失败: " + dir_ + "/fifo 不是普通文件");
  }
  // The logger owned and closed the stream: buf and len are final.
  std::string logged(buf, len);
  std::free(buf);
  EXPECT_NE(logged.find("\"msg\":\"file.read_remote\""), std::string::npos);
  EXPECT_NE(logged.find("\"bytes\":5242880"), std::string::npos);
  EXPECT_EQ(logged.find("preview"), std::string::npos);
  EXPECT_EQ(logged.find("你好"), std::string::npos);
  EXPECT_EQ(logged.find("значение"), std::string::npos);
  EXPECT_EQ(logged.find("aaaaaaaa"), std::string::npos);
}

TEST_F(FileOps, BadNamesNeverReachTheServer) {
  // A NUL byte would cut the path on the server: refused before any request.
  std::string cut = dir_ + "/victim";
  RemoteFile("victim", "keep");
  for (const auto& p : {cut + std::string("\0.txt", 5), dir_ + "/" + std::string(5000, 'n')}) {
    EXPECT_FALSE(mgr_->CreateFileRemote(sid_, p));
    EXPECT_FALSE(mgr_->WriteFileRemote(sid_, p, "over"));
    EXPECT_FALSE(mgr_->RemoveAll(sid_, p));
    EXPECT_FALSE(mgr_->MakeDirRemote(sid_, p));
  }
  EXPECT_EQ(ReadAll(cut), "keep");
  // The download folder never gets ".." or "/" as a name.
  bindings::FileBind bind(*mgr_);
  for (const auto& r : {std::string(".."), dir_ + "/..", std::string("/")}) {
    auto d = bind.DownloadDefault(sid_, r);
    ASSERT_FALSE(d) << r;
    EXPECT_EQ(d.error().Message(), "无效的远程路径: " + r);
  }
  // No native picker in the browser face.
  EXPECT_EQ(bind.PickDownloadDir().error().Message(), "application not ready");
  EXPECT_EQ(bind.UploadDialog(sid_, dir_).error().Message(), "application not ready");
}

TEST_F(FileOps, PickersAndLocalFolders) {
  bindings::FileBind bind(*mgr_);
  int opened = 0;
  bindings::FilePickers p;
  p.open_files = [&](const platform::FileDialogOptions& o) -> core::Result<std::vector<std::string>> {
    EXPECT_EQ(o.title, "选择要上传的文件");
    EXPECT_TRUE(o.multiple);
    ++opened;
    if (opened == 1) return std::vector<std::string>{};  // cancelled
    return std::vector<std::string>{LocalFile("pick one.txt", "1"), LocalFile("选.txt", "2")};
  };
  p.choose_folder = [](const platform::FileDialogOptions& o) -> core::Result<std::string> {
    EXPECT_EQ(o.title, "选择下载目录");
    return std::string("/chosen");
  };
  bind.SetPickers(p);
  auto none = bind.UploadDialog(sid_, dir_);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  EXPECT_TRUE(events_->Batches().empty());  // no batch for a cancelled dialog
  auto two = bind.UploadDialog(sid_, dir_);
  ASSERT_TRUE(two) << two.error().Message();
  EXPECT_EQ(*two, (std::vector<std::string>{"pick one.txt", "选.txt"}));
  EXPECT_EQ(ReadAll(dir_ + "/选.txt"), "2");
  EXPECT_EQ(*bind.PickDownloadDir(), "/chosen");

  // Local folders: made with parents, listed sorted, removed one entry at a time.
  std::string base = (local_ / "l1/l2").string();
  ASSERT_TRUE(mgr_->MakeDirLocal(base));
  LocalFile("l1/b.txt", "bb");
  LocalFile("l1/a.txt", "a");
  auto l = mgr_->ListLocal((local_ / "l1").string());
  ASSERT_TRUE(l);
  ASSERT_EQ(l->size(), 3u);
  EXPECT_EQ((*l)[0].name, "a.txt");
  EXPECT_EQ((*l)[1].size, 2);
  EXPECT_TRUE((*l)[2].is_dir);
  EXPECT_EQ((*l)[2].path, base);
  EXPECT_FALSE(mgr_->DeleteLocal((local_ / "l1").string()));  // not empty
  ASSERT_TRUE(mgr_->DeleteLocal(base));
  EXPECT_FALSE(fs::exists(base));
  EXPECT_FALSE(mgr_->ListLocal((local_ / "none").string()).has_value());
}

}  // namespace
}  // namespace files_test
