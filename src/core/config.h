#pragma once
// The program's fixed configuration record. Everything the user can change lives in the
// settings table instead; only db_path is consulted at start-up.
#include <chrono>
#include <cstdint>
#include <string>

namespace core {

struct Config {
  std::string app_name = "Velmora";
  std::string version = "1.0.0";
  std::string data_dir;
  std::string db_path;
  std::string log_level = "info";
  std::string log_file;
  int64_t window_width = 1280;
  int64_t window_height = 800;
  std::string theme = "dark";
  std::chrono::minutes session_timeout{30};
};

// Evaluates the data-directory rule (which may create the directory).
Config LoadConfig();

// Build information injected at build time; defaults "1.1.4", "unknown", "unknown".
struct BuildInfo {
  std::string version;
  std::string git_commit;
  std::string build_time;
};
BuildInfo GetBuildInfo();

}  // namespace core
