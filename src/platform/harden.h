#pragma once
// Process-wide protections of the secrets this program holds in memory.
#include "core/error.h"

namespace platform {

// Makes the process leave no core file and refuse to be attached to or read by other
// processes of the same user (not dumpable; core-file limit 0, soft and hard). Called first
// thing in main, before any secret is read and before any thread or child starts.
core::Status HardenProcess();

}  // namespace platform
