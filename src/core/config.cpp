/*
 * Builds the configuration with the database and log paths inside the data directory, and reports
 * build information from macros that get defaults when the build leaves them undefined.
 */
#include "core/config.h"

#include "core/paths.h"

#ifndef VELMORA_VERSION
#define VELMORA_VERSION "1.1.4"
#endif
#ifndef VELMORA_GIT_COMMIT
#define VELMORA_GIT_COMMIT "unknown"
#endif
#ifndef VELMORA_BUILD_TIME
#define VELMORA_BUILD_TIME "unknown"
#endif

namespace core {

Config LoadConfig() {
  Config c;
  c.data_dir = GetDataDir();
  c.db_path = JoinPath(c.data_dir, "velmora.db");
  c.log_file = JoinPath(c.data_dir, "velmora.log");
  return c;
}

BuildInfo GetBuildInfo() { return {VELMORA_VERSION, VELMORA_GIT_COMMIT, VELMORA_BUILD_TIME}; }

}  // namespace core
