// Local figures: the socket count from the kernel's counters, and that it matches the
// socket tables it stands in for.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "platform/system_metrics.h"

namespace {

std::string Read(const std::string& path) {
  std::ifstream f(path);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// Entries of the four socket tables (lines after each header).
int64_t TableEntries() {
  // Every line after the first of each table counts as one socket. A table that cannot be opened
  // adds nothing, because getline fails at once.
  int64_t n = 0;
  for (const char* p : {"/proc/net/tcp", "/proc/net/tcp6", "/proc/net/udp", "/proc/net/udp6"}) {
    std::ifstream f(p);
    std::string line;
    bool header = true;
    while (std::getline(f, line)) {
      if (!header) ++n;
      header = false;
    }
  }
  return n;
}

// The count is TCP inuse + tw + UDP inuse + TCP6 inuse + UDP6 inuse: 3 + 12 + 2 + 4 + 1 = 22, or
// 17 with no IPv6 text. orphan, alloc, UDPLITE and RAW are not counted. An empty v6 text is
// accepted, but any missing, garbled or negative required field gives nullopt.
TEST(SystemMetrics, SocketsFromTheKernelCounters) {
  const std::string v4 =
      "sockets: used 8\nTCP: inuse 3 orphan 0 tw 12 alloc 5 mem 1\nUDP: inuse 2 mem 0\n"
      "UDPLITE: inuse 0\nRAW: inuse 0\nFRAG: inuse 0 memory 0\n";
  const std::string v6 = "TCP6: inuse 4\nUDP6: inuse 1\nUDPLITE6: inuse 0\nRAW6: inuse 0\n";
  struct Case {
    const char* name;
    std::string v4, v6;
    std::optional<int64_t> want;
  };
  const std::vector<Case> cases = {
      {"both families", v4, v6, 22},
      {"no IPv6 in the kernel", v4, "", 17},
      {"no v4 text", "", v6, std::nullopt},
      {"TIME_WAIT counter missing", "TCP: inuse 3\nUDP: inuse 2\n", v6, std::nullopt},
      {"UDP line missing", "TCP: inuse 3 orphan 0 tw 1\n", v6, std::nullopt},
      {"garbled number", "TCP: inuse 3x orphan 0 tw 1\nUDP: inuse 2\n", v6, std::nullopt},
      {"negative number", "TCP: inuse -3 orphan 0 tw 1\nUDP: inuse 2\n", v6, std::nullopt},
      {"v6 text without UDP6", v4, "TCP6: inuse 4\n", std::nullopt},
      {"UDPLITE is not UDP", "TCP: inuse 1 tw 0\nUDPLITE: inuse 9\nUDP: inuse 2\n", "", 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(platform::SocketsFromSockstat(c.v4, c.v6), c.want);
  }
}

TEST(SystemMetrics, CountersAgreeWithTheSocketTables) {
  // A few sockets of our own, so the count is not only whatever else runs.
  std::vector<int> fds;
  // Three TCP sockets listen on loopback with port 0, so the kernel picks free ports. An IPv6 UDP
  // socket is added only where the family is available.
  for (int i = 0; i < 3; ++i) {
    int tcp = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(tcp, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(tcp, 1), 0);
    fds.push_back(tcp);
    int udp = ::socket(AF_INET6, SOCK_DGRAM, 0);
    if (udp >= 0) fds.push_back(udp);
  }
  // Other processes open and close sockets meanwhile: compare when the tables held still.
  bool agreed = false;
  std::optional<int64_t> last;
  int64_t before = 0;
  // A pass counts only if the tables hold the same number of entries before and after the counters
  // are read, and that number equals the counter sum. Up to 200 passes are tried.
  for (int i = 0; i < 200 && !agreed; ++i) {
    before = TableEntries();
    last = platform::SocketsFromSockstat(Read("/proc/net/sockstat"), Read("/proc/net/sockstat6"));
    ASSERT_TRUE(last.has_value()) << Read("/proc/net/sockstat");
    agreed = before == TableEntries() && *last == before;
  }
  EXPECT_TRUE(agreed) << "counters " << last.value_or(-1) << ", tables " << before;
  // At least the three listeners opened above must be counted.
  EXPECT_GE(last.value_or(0), 3);
  // Measure is called with a zero interval, and its connection figure must also include the three
  // listeners.
  auto figures = platform::NewSystemMetrics()->Measure(std::chrono::milliseconds(0));
  EXPECT_GE(figures.connections, 3);
  for (int fd : fds) ::close(fd);
}

}  // namespace
