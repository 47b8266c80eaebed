// HardenProcess in a child process of its own: afterwards the process is not dumpable and
// may leave no core file.
#include "platform/harden.h"

#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>

namespace {

// The "Max core file size" line of /proc/self/limits.
std::string CoreLimitLine() {
  // It is called in the child, so /proc/self is the child's. If no line matches, an empty string
  // is returned.
  std::ifstream in("/proc/self/limits");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("Max core file size", 0) == 0) return line;
  }
  return "";
}

// HardenProcess runs in a forked child, so its effects never reach the test runner. The child
// writes a text report into a pipe and leaves with _exit, and the parent reads the report to
// end-of-file before checking it.
TEST(HardenProcess, NoCoreFileAndNotDumpable) {
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(p[0]);
    std::string report;
    auto st = platform::HardenProcess();
    // On failure, the error message is written into the report, so the parent's failure output
    // shows why.
    report += st ? "ok\n" : "error " + st.error().Message() + "\n";
    // PR_GET_DUMPABLE returns 0 once the process is not dumpable.
    report += "dumpable " + std::to_string(::prctl(PR_GET_DUMPABLE, 0, 0, 0, 0)) + "\n";
    struct rlimit rl {};
    ::getrlimit(RLIMIT_CORE, &rl);
    report += "rlimit " + std::to_string(rl.rlim_cur) + " " + std::to_string(rl.rlim_max) + "\n";
    report += CoreLimitLine() + "\n";
    (void)!::write(p[1], report.data(), report.size());
    ::_exit(0);
  }
  ::close(p[1]);
  std::string report;
  char buf[512];
  // read returns 0 only after every write end is closed, which is why the parent closes its own
  // copy before reading.
  for (ssize_t n; (n = ::read(p[0], buf, sizeof buf)) > 0;)
    report.append(buf, static_cast<size_t>(n));
  ::close(p[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_NE(report.find("ok\n"), std::string::npos) << report;
  EXPECT_NE(report.find("dumpable 0\n"), std::string::npos) << report;
  // Both the soft and the hard core size limits must be 0.
  EXPECT_NE(report.find("rlimit 0 0\n"), std::string::npos) << report;
  // /proc/self/limits: "Max core file size        0                    0                    bytes"
  EXPECT_NE(report.find("Max core file size"), std::string::npos) << report;
  EXPECT_EQ(report.find("unlimited", report.find("Max core file size")), std::string::npos)
      << report;
}

}  // namespace
