// A real install: a copy of the built program in a temporary folder finds a newer version at
// a release service serving what scripts/release.sh made (signed manifest, release notes and
// the update package: the same program with a few bytes appended, so the two files differ),
// downloads and verifies it, installs it over itself and restarts into the new file with
// --post-update, which leaves the post-update marker beside it.
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "fixtures/release/release_service.h"
#include "support/http_client.h"
#include "unit/store/store_fixture.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using nlohmann::json;

// Reads the whole file in binary mode. A file that cannot be opened gives an empty string, so a
// missing marker or log reads as empty instead of failing.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Hashes the file with OpenSSL's SHA-256 in 1 MiB blocks and returns the digest as lowercase hex.
// That is the form compared with the manifest's sha256 field and with the installed and backup
// files.
std::string FileSha256(const std::string& path) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  std::vector<char> buf(1 << 20);
  std::ifstream in(path, std::ios::binary);
  // The last read is short and sets the fail state, but gcount still holds its bytes, and the
  // second condition hashes them. For example, a 2.5 MiB file is fed as 1 MiB, 1 MiB and 0.5 MiB.
  while (in.read(buf.data(), static_cast<std::streamsize>(buf.size())) || in.gcount() > 0) {
    EVP_DigestUpdate(ctx, buf.data(), static_cast<size_t>(in.gcount()));
  }
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_DigestFinal_ex(ctx, md, &n);
  EVP_MD_CTX_free(ctx);
  std::string out;
  // Each digest byte becomes two hex digits, so a SHA-256 digest gives 64 characters.
  for (unsigned i = 0; i < n; ++i) out += fmt::format("{:02x}", md[i]);
  return out;
}

// Processes whose first argument is exe (the restarted program is not our child).
std::vector<pid_t> ProcessesOf(const std::string& exe) {
  // Scans /proc without following processes from a pid. This also finds the restarted program,
  // which is not a child of the test.
  std::vector<pid_t> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    std::string name = e.path().filename().string();
    // Only all-digit entries in /proc are processes; entries such as self or sys are skipped.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string cmd = ReadAll(e.path().string() + "/cmdline");
    // cmdline holds the arguments separated by NUL bytes. The text before the first NUL is
    // argv[0], and it is compared with exe.
    if (cmd.substr(0, cmd.find('\0')) == exe) out.push_back(std::stoi(name));
  }
  return out;
}

// Splits /proc/<pid>/cmdline into its arguments.
std::vector<std::string> Args(pid_t pid) {
  std::string cmd = ReadAll("/proc/" + std::to_string(pid) + "/cmdline");
  std::vector<std::string> out;
  // Each argument ends with a NUL, so b steps past it. Tracing "a\0b\0": it pushes "a", b becomes
  // 2, it pushes "b", b becomes 4, which equals the size, so the loop ends.
  for (size_t b = 0; b < cmd.size();) {
    size_t e = cmd.find('\0', b);
    out.push_back(cmd.substr(b, e - b));
    b = e + 1;
  }
  return out;
}

// Runs the whole update cycle against a real process: check, download, verify, install over the
// running file, quit, and restart with --post-update.
TEST(UpdateApply, InstallsOverItselfAndRestartsWithPostUpdate) {
  testutil::TempDir home;
  const std::string bin_dir = home.path() + "/bin";
  const std::string exe = bin_dir + "/velmora";
  fs::create_directories(bin_dir);
  fs::create_directories(home.path() + "/data");
  // The installed copy and the package are the same binary. The package has a line appended, so
  // both still run but their digests differ, which the assertion below requires.
  fs::copy_file(VELMORA_BINARY, exe);
  const std::string package = home.File("next");
  fs::copy_file(VELMORA_BINARY, package);
  std::ofstream(package, std::ios::app) << "\nnext version\n";
  const std::string old_sha = FileSha256(exe), new_sha = FileSha256(package);
  ASSERT_NE(old_sha, new_sha);

  testing_release::ReleaseService svc;
  const std::string rel = home.path() + "/release", notes = home.File("notes.txt");
  std::ofstream(notes) << "  下一版：更快的传输\n";
  // The release script builds version 99.0.0 into rel. It signs the manifest with the test key and
  // skips the Debian package. Its output goes to release.log, which is shown if the script fails.
  const std::string cmd = fmt::format(
      "bash {}/scripts/release.sh 99.0.0 {} {} --key {} --binary {} --notes {} --no-deb >{} 2>&1",
      VELMORA_SOURCE_DIR, svc.Base(), rel, VELMORA_TEST_RELEASE_KEY_FILE, package, notes,
      home.File("release.log"));
  // std::system returns the shell's wait status, and 0 means the script exited with status 0.
  ASSERT_EQ(std::system(cmd.c_str()), 0) << ReadAll(home.File("release.log"));
  // The manifest the script wrote must name the package's digest, which proves the script hashed
  // the right file.
  json manifest = json::parse(ReadAll(rel + "/v1/version"));
  const std::string asset_url = manifest["latest"]["asset"]["url"];
  ASSERT_EQ(manifest["latest"]["asset"]["sha256"], new_sha);
  // The asset path is the manifest URL with the service base removed. The fixture then serves the
  // package file at exactly the path the manifest names.
  const std::string asset = asset_url.substr(svc.Base().size());
  testing_release::Reply pkg;
  // Setting file instead of body makes the fixture serve the package from disk.
  pkg.file = rel + asset;
  svc.Set(asset, pkg);
  svc.Set("/changelog.json", testing_release::Body(200, ReadAll(rel + "/changelog.json")));
  // The manifest is served byte for byte as the script wrote it, since any change would break the
  // signature served next to it.
  svc.Set("/v1/version", testing_release::Body(200, ReadAll(rel + "/v1/version")));
  // The script's own signature, not the fixture's.
  svc.Set("/v1/version.sig", testing_release::Body(200, ReadAll(rel + "/v1/version.sig")));

  // Kills whatever still runs from the temporary folder when the test ends.
  struct Reaper {
    std::string exe;
    // Runs even when an ASSERT leaves the test early. It kills with SIGKILL every process whose
    // argv[0] is the temporary exe, including the restarted program, which waitpid cannot reach.
    ~Reaper() {
      for (pid_t p : ProcessesOf(exe)) ::kill(p, SIGKILL);
    }
  } reaper{exe};

  // The program is started with this token in its environment, and every bridge call below must
  // present it.
  const std::string token = "tok-" + std::to_string(::getpid()) + "-update0apply";
  int out[2];
  // O_CLOEXEC keeps the pipe ends out of the child after exec. dup2 onto fd 1 clears that flag on
  // the copy, so only stdout stays open in the program.
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  // This is the program's entire environment. Data, cache and home all point into the temporary
  // folder, and update checks go to the fixture.
  std::vector<std::string> env = {
      "HOME=" + home.path(),
      "VELMORA_DATA_DIR=" + home.path() + "/data",
      "VELMORA_SERVE_TOKEN=" + token,
      "VELMORA_UPDATE_URL=" + svc.Base(),
      "XDG_CACHE_HOME=" + home.path() + "/cache",
      "SHELL=/bin/sh",
      "PATH=/usr/local/bin:/usr/bin:/bin",
  };
  // The child sends stdout to the pipe and stderr to a file, then execs the temporary copy. If
  // exec fails, it exits with 127 and the serving wait below times out.
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], 1);
    int err = ::open((home.path() + "/stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (err >= 0) ::dup2(err, 2);
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    // Port 0 lets the system choose a free port; the program reports the chosen one in its serving
    // line.
    std::string a0 = exe, a1 = "--serve", a2 = "--listen", a3 = "127.0.0.1:0";
    char* argv[] = {a0.data(), a1.data(), a2.data(), a3.data(), nullptr};
    ::execve(exe.c_str(), argv, envp.data());
    ::_exit(127);
  }
  ::close(out[1]);
  std::string stdout_text;
  // Returns the nth complete "serving at" line, reading the pipe in 200 ms polls for up to 90 s,
  // and returns an empty string on timeout. The scan restarts over all text read so far, so
  // wait_serving(2) counts the line found by wait_serving(1).
  auto wait_serving = [&](size_t nth) -> std::string {
    auto until = std::chrono::steady_clock::now() + 90s;
    while (std::chrono::steady_clock::now() < until) {
      size_t pos = 0, seen = 0;
      while ((pos = stdout_text.find("Velmora serving at ", pos)) != std::string::npos) {
        size_t nl = stdout_text.find('\n', pos);
        // A line without its newline yet may still be growing, so it waits for more data before
        // counting the line.
        if (nl == std::string::npos) break;
        if (++seen == nth) return stdout_text.substr(pos, nl - pos);
        pos = nl;
      }
      pollfd p{out[0], POLLIN, 0};
      if (::poll(&p, 1, 200) <= 0) continue;
      char buf[4096];
      ssize_t n = ::read(out[0], buf, sizeof buf);
      // A read of 0 is end of file, which happens once every writer has closed. poll keeps
      // reporting such a pipe readable, so the sleep keeps the loop from spinning.
      if (n <= 0) std::this_thread::sleep_for(100ms);
      if (n > 0) stdout_text.append(buf, static_cast<size_t>(n));
    }
    return "";
  };
  std::string line = wait_serving(1);
  ASSERT_FALSE(line.empty()) << ReadAll(home.path() + "/stderr");
  uint16_t port = static_cast<uint16_t>(std::stoi(line.substr(line.find("127.0.0.1:") + 10)));

  json checked = testing_support::BridgeCall(port, token, "UpdateBind.CheckNow");
  ASSERT_EQ(checked["result"]["status"], "checked") << checked.dump();
  // The notes file's leading spaces and trailing newline are dropped, and a "v99.0.0" heading line
  // is put before the text.
  EXPECT_EQ(checked["result"]["releaseNotes"], "v99.0.0\n下一版：更快的传输");
  ASSERT_EQ(testing_support::BridgeCall(port, token, "UpdateBind.Download")["ok"], true);
  json state;
  // Polls for up to 1200 × 100 ms = 120 s while the status is still "checked". Any other status
  // ends the loop, and only "ready" passes the assertion after it.
  for (int i = 0; i < 1200; ++i) {
    state = testing_support::BridgeCall(port, token, "UpdateBind.GetState")["result"];
    if (state["status"] != "checked") break;
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_EQ(state["status"], "ready") << state.dump();
  // An empty path asks for the package this updater downloaded and verified; the other tests show
  // the same call refused when nothing is downloaded.
  json applied = testing_support::BridgeCall(port, token, "UpdateBind.Apply", {""});
  ASSERT_EQ(applied["ok"], true) << applied.dump();

  // The old program quits by itself.
  int status = 0;
  bool exited = false;
  // Waits up to 600 × 100 ms = 60 s. WNOHANG reaps the old program once it exits without blocking
  // the loop, so it cannot linger as a zombie and be counted below.
  for (int i = 0; i < 600 && !exited; ++i) {
    exited = ::waitpid(pid, &status, WNOHANG) == pid;
    if (!exited) std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(exited) << "the old program kept running";

  // The new one starts from the replaced file, says so with --post-update, and serves again.
  ASSERT_FALSE(wait_serving(2).empty()) << stdout_text << ReadAll(home.path() + "/stderr");
  // The restarted program writes this marker beside the exe. It can appear after the serving line,
  // hence the wait of up to 30 s.
  const std::string marker = bin_dir + "/.velmora-post-update-ok";
  for (int i = 0; i < 300 && !fs::exists(marker); ++i) std::this_thread::sleep_for(100ms);
  std::string stamp = ReadAll(marker);
  EXPECT_FALSE(stamp.empty());
  EXPECT_EQ(stamp.find_first_not_of("0123456789"), std::string::npos) << stamp;
  // The installed file now has the package's digest, and the old program survives as exe.bak.
  EXPECT_EQ(FileSha256(exe), new_sha);
  EXPECT_EQ(FileSha256(exe + ".bak"), old_sha);
  EXPECT_EQ(fs::status(exe).permissions() & fs::perms::owner_exec, fs::perms::owner_exec);
  // Neither the helper script nor the staged .new file may be left in the bin folder.
  EXPECT_FALSE(fs::exists(bin_dir + "/velmora-apply.sh"));
  EXPECT_FALSE(fs::exists(exe + ".new"));
  auto procs = ProcessesOf(exe);
  // The old program was reaped above, so exactly one process, the restarted one, may run from the
  // exe.
  ASSERT_EQ(procs.size(), 1u);
  auto args = Args(procs[0]);
  // The restart keeps the original arguments and only appends --post-update.
  EXPECT_EQ(args,
            (std::vector<std::string>{exe, "--serve", "--listen", "127.0.0.1:0", "--post-update"}));
  std::error_code ec;
  // /proc/<pid>/exe resolves to the path the process runs from. Matching exe shows it runs the
  // file now at that path, not the file that was replaced.
  EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(procs[0]) + "/exe", ec).string(), exe);
  std::vector<std::string> cached;
  // The cache lies under XDG_CACHE_HOME as set in the environment above. If the folder is missing,
  // the iteration error leaves cached empty, which also passes.
  for (auto& e : fs::directory_iterator(home.path() + "/cache/Velmora/updates", ec)) {
    cached.push_back(e.path().string());
  }
  EXPECT_TRUE(cached.empty()) << "the package is removed once installed";
  ::close(out[0]);
}

}  // namespace
