// SFTP transfer figures through the application's own transfer path (file manager, SFTP client,
// session connection, progress events), for one server: a large file up and down, a folder of
// many small files up and down. Prints one line per case; asserts nothing. bench/sftp_bench.sh
// runs it beside OpenSSH's sftp on loopback and over delayed links.
//
//   sftp_bench --host H --port P --user U --key FILE --work DIR --remote RDIR
//              [--label L] [--file-mib 1024] [--files 2000] [--skip-folder]
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "bench_support.h"
#include "bridge/emitter.h"
#include "connection/session_manager.h"
#include "files/file_manager.h"

namespace {

namespace fs = std::filesystem;
using bench_support::Clock;
using bench_support::Creds;
using bench_support::Fps;
using bench_support::Hosts;

// Returns the word after the first exact match of name, or def. The loop stops one short of argc,
// so a name given last with no value also yields def. Example: "--port 2200" gives "2200", but a
// trailing "--port" gives the caller's "22".
std::string Arg(int argc, char** argv, const std::string& name, const std::string& def = "") {
  for (int i = 1; i + 1 < argc; ++i) {
    if (argv[i] == name) return argv[i + 1];
  }
  return def;
}
// Unlike Arg, this scans every argument, since a flag takes no value.
bool Flag(int argc, char** argv, const std::string& name) {
  for (int i = 1; i < argc; ++i) {
    if (argv[i] == name) return true;
  }
  return false;
}

// Writes exactly `bytes` of pseudo-random data in 1 MiB chunks. The same seed always produces the
// same content.
void MakeFile(const std::string& path, uint64_t bytes, uint32_t seed) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  std::mt19937_64 rng(seed);
  std::string buf(1 << 20, '\0');
  while (bytes > 0) {
    // The whole buffer is refilled for each chunk, and the final write takes only what remains.
    // Example: 1.5 MiB is one 1048576-byte write followed by 524288 bytes.
    for (size_t i = 0; i + 8 <= buf.size(); i += 8) {
      uint64_t v = rng();
      std::memcpy(buf.data() + i, &v, 8);
    }
    size_t n = static_cast<size_t>(std::min<uint64_t>(bytes, buf.size()));
    f.write(buf.data(), static_cast<std::streamsize>(n));
    bytes -= n;
  }
}

}  // namespace

int main(int argc, char** argv) {
  const std::string host = Arg(argc, argv, "--host", "127.0.0.1");
  // atoi gives 0 for text that is not a number.
  const int port = std::atoi(Arg(argc, argv, "--port", "22").c_str());
  const std::string user = Arg(argc, argv, "--user");
  const std::string key_path = Arg(argc, argv, "--key");
  const std::string work = Arg(argc, argv, "--work");
  const std::string remote = Arg(argc, argv, "--remote");
  const std::string label = Arg(argc, argv, "--label", "loopback");
  const uint64_t file_mib =
      std::strtoull(Arg(argc, argv, "--file-mib", "1024").c_str(), nullptr, 10);
  const int nfiles = std::atoi(Arg(argc, argv, "--files", "2000").c_str());
  const bool skip_folder = Flag(argc, argv, "--skip-folder");
  // These four options have no default; if any is missing, the program exits with status 2 before
  // connecting.
  if (user.empty() || key_path.empty() || work.empty() || remote.empty()) {
    std::fprintf(
        stderr,
        "usage: sftp_bench --host H --port P --user U --key FILE --work DIR --remote RDIR\n");
    return 2;
  }
  std::ifstream kf(key_path);
  // The whole key file is read as text. An unreadable path gives an empty key, which is not
  // checked here.
  std::string key((std::istreambuf_iterator<char>(kf)), {});

  auto creds = std::make_shared<Creds>();
  creds->c = connection::Credentials("", key, "");
  bridge::Emitter em;
  connection::Manager conn(&em, creds, std::make_shared<Fps>(), std::make_shared<Hosts>());
  files::Manager mgr(conn, &em);
  std::atomic<uint64_t> events{0};
  // Counts progress events by name prefix (rfind at position 0 is a starts-with test) and ignores
  // the payload. run resets the count, so each printed figure covers exactly one transfer.
  em.Listen([&](const std::string& name, const nlohmann::json&) {
    if (name.rfind("file:progress:", 0) == 0) ++events;
  });

  const store::Host h = bench_support::BenchHost(host, port, user);
  auto sid = conn.ConnectSSH(core::Context::Background(), h);
  if (!sid) {
    std::fprintf(stderr, "connect: %s\n", sid.error().Message().c_str());
    return 1;
  }
  // The remote directory is created once, up front; every later transfer targets paths under it.
  if (auto st = mgr.MakeDirRemote(*sid, remote); !st) {
    std::fprintf(stderr, "mkdir: %s\n", st.error().Message().c_str());
    return 1;
  }

  // Times one transfer and prints one tab-separated line. Throughput is decimal MB/s (bytes / 1e6
  // / secs), while events are counted per binary MiB; the 1e-9 floor keeps a zero-byte case from
  // dividing by zero. Example: 1 GiB in 10 s prints 107.4 MB/s.
  auto run = [&](const std::string& what, uint64_t bytes, const std::function<core::Status()>& fn) {
    events = 0;
    auto t0 = Clock::now();
    auto st = fn();
    double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    double mib = static_cast<double>(bytes) / (1024.0 * 1024.0);
    if (!st) {
      std::printf("velmora\t%s\t%s\tFAILED: %s\n", label.c_str(), what.c_str(),
                  st.error().Message().c_str());
    } else {
      std::printf("velmora\t%s\t%s\t%.2f s\t%.1f MB/s\t%.2f events/MiB\n", label.c_str(),
                  what.c_str(), secs, static_cast<double>(bytes) / 1e6 / secs,
                  static_cast<double>(events.load()) / std::max(mib, 1e-9));
    }
    // Flushed after each line so that a reader on a pipe sees every result as soon as it is
    // printed.
    std::fflush(stdout);
  };

  fs::create_directories(work);
  std::string big = work + "/big.bin";
  // Converts MiB to bytes, e.g. 1024 << 20 = 1073741824.
  uint64_t big_bytes = file_mib << 20;
  // An existing file of the right size is reused without being regenerated; only its size is
  // checked.
  if (!fs::exists(big) || fs::file_size(big) != big_bytes) MakeFile(big, big_bytes, 1);
  std::string big_label = fmt::format("file {} MiB", file_mib);
  run("upload " + big_label, big_bytes, [&] { return mgr.Upload(*sid, big, remote + "/big.bin"); });
  run("download " + big_label, big_bytes,
      [&] { return mgr.Download(*sid, remote + "/big.bin", work + "/big.back"); });
  // The downloaded copy is deleted after timing so it does not stay in the work directory.
  fs::remove(work + "/big.back");

  if (!skip_folder) {
    std::string folder = work + "/small";
    uint64_t folder_bytes = 0;
    // The folder is generated only when absent. An existing folder is used as is, and folder_bytes
    // is summed from whatever is on disk.
    if (!fs::exists(folder)) {
      fs::create_directories(folder);
      std::mt19937 rng(7);
      for (int i = 0; i < nfiles; ++i) {
        // Sizes run from 1024 to 65536 bytes inclusive: 1024 plus a remainder of at most 63*1024.
        // Seeding sizes with 7 and each file with its index makes the set repeatable.
        uint64_t n = 1024 + rng() % (63 * 1024 + 1);
        MakeFile(fmt::format("{}/f{:05}.bin", folder, i), n, static_cast<uint32_t>(i));
      }
    }
    for (auto& e : fs::directory_iterator(folder)) folder_bytes += fs::file_size(e.path());
    std::string fl = fmt::format("folder {} files", nfiles);
    run("upload " + fl, folder_bytes, [&] { return mgr.UploadPath(*sid, folder, remote); });
    // Clears any earlier copy so the download lands in an empty target.
    fs::remove_all(work + "/small.back");
    run("download " + fl, folder_bytes,
        [&] { return mgr.DownloadPath(*sid, remote + "/small", work + "/small.back"); });
    fs::remove_all(work + "/small.back");
  }
  (void)conn.Disconnect(*sid);
  return 0;
}
