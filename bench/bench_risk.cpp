// Command gate figures: the rating of a command (ai::ClassifyCommand: the pattern rows and the
// shell reading together, and the shell reading alone) for a 4 KiB command, and the time per
// byte as the command grows from 4 KiB to 1 MiB (flat when the rating is linear in its input).
// Prints figures; asserts nothing.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "ai/patterns.h"
#include "ai/risk.h"
#include "ai/shell_rate.h"

namespace {

using Clock = std::chrono::steady_clock;

// A realistic script: loops, pipelines, substitutions, wrappers, here-documents.
constexpr std::string_view kBlock =
    "for f in /var/log/nginx/*.log; do\n"
    "  sudo tail -n 200 \"$f\" | grep -iE 'error|timeout' | awk '{print $1, $9}' | sort | "
    "uniq -c | sort -rn | head -20\n"
    "done\n"
    "if systemctl is-active --quiet nginx; then echo \"up since $(date -d @$(stat -c %Y "
    "/run/nginx.pid))\"; fi\n"
    "kubectl get pods -n prod -o wide | awk 'NR>1 && $3 != \"Running\" {print $1}' | "
    "xargs -r -n1 kubectl describe pod -n prod\n"
    "docker ps --format '{{.Names}}\\t{{.Status}}' | while read name status; do echo "
    "\"$name: $status\"; done\n"
    "cat <<EOF > /tmp/report.txt\nhost: $(hostname)\nload: $(cut -d' ' -f1 /proc/loadavg)\n"
    "EOF\n";

std::string Command(size_t bytes) {
  std::string s;
  while (s.size() < bytes) s += kBlock;
  // Cut at a line end so the command stays well-formed.
  s.resize(bytes);
  const size_t eol = s.rfind('\n');
  s.resize(eol == std::string::npos ? 0 : eol + 1);
  return s;
}

template <typename F>
double MedianMicros(F&& f, int runs) {
  std::vector<double> t;
  t.reserve(static_cast<size_t>(runs));
  for (int i = 0; i < runs; ++i) {
    const auto t0 = Clock::now();
    f();
    t.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  std::sort(t.begin(), t.end());
  return t[t.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  ai::CompilePatterns();
  ai::SetProtectedDataDir("/home/user/.local/share/velmora");
  const std::string cmd = Command(4096);
  int sink = 0;
  // "bench_risk 4k N": only N ratings of the 4 KiB command, for a profiler.
  if (argc == 3 && std::string_view(argv[1]) == "4k") {
    for (int i = std::atoi(argv[2]); i > 0; --i) sink += static_cast<int>(ai::ClassifyCommand(cmd).level);
    std::printf("(checksum %d)\n", sink);
    return 0;
  }
  const double full =
      MedianMicros([&] { sink += static_cast<int>(ai::ClassifyCommand(cmd).level); }, 2001);
  const double shell =
      MedianMicros([&] { sink += static_cast<int>(ai::RateShellCommand(cmd).level); }, 2001);
  std::printf(
      "risk 4KiB command (%zu bytes): ClassifyCommand median %.1f us, shell reading alone %.1f us "
      "(aim < 50 us)\n",
      cmd.size(), full, shell);
  std::printf("risk linearity (ClassifyCommand, median ns per byte):\n");
  for (size_t bytes :
       {size_t{4} << 10, size_t{16} << 10, size_t{64} << 10, size_t{256} << 10, size_t{1} << 20}) {
    const std::string c = Command(bytes);
    const int runs = bytes >= (size_t{256} << 10) ? 7 : 51;
    const double us =
        MedianMicros([&] { sink += static_cast<int>(ai::ClassifyCommand(c).level); }, runs);
    const double sh =
        MedianMicros([&] { sink += static_cast<int>(ai::RateShellCommand(c).level); }, runs);
    std::printf("  %8zu bytes: %10.1f us  %6.2f ns/byte  (shell reading %6.2f ns/byte)\n", c.size(),
                us, us * 1000.0 / c.size(), sh * 1000.0 / c.size());
  }
  // Worst shapes: deep nesting and long pipelines, rated within a bound.
  std::string pipe;
  for (int i = 0; i < 100000; ++i) pipe += "cat | ";
  pipe += "cat";
  std::string nest;
  for (int i = 0; i < 10000; ++i) nest += "$(";
  std::printf("risk 100,000 pipeline stages (%zu bytes): %.0f us\n", pipe.size(),
              MedianMicros([&] { sink += static_cast<int>(ai::ClassifyCommand(pipe).level); }, 3));
  std::printf("risk 10,000 nested $( (%zu bytes): %.0f us\n", nest.size(),
              MedianMicros([&] { sink += static_cast<int>(ai::ClassifyCommand(nest).level); }, 3));
  std::printf("(checksum %d)\n", sink);
  return 0;
}
