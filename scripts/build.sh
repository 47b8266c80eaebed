#!/usr/bin/env bash
# Configures and builds one preset (default: dev).
# Usage: scripts/build.sh [dev|tsan|release|fuzz|windows-core]
# windows-core cross-builds core and its unit tests for Windows (MinGW-w64, cmake/windows-core)
# and runs them under wine; its exit status is the tests'.
set -euo pipefail
cd "$(dirname "$0")/.."
preset="${1:-dev}"
# Let ccache share results between clones of the repository (paths are made relative).
export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1

if [ "$preset" = windows-core ]; then
  cmake -S cmake/windows-core -B build/windows-core -G Ninja \
    --toolchain "$PWD/cmake/windows-core/mingw-w64.cmake" >/dev/null
  cmake --build build/windows-core --target windows_core_tests -j "${VELMORA_JOBS:-$(nproc)}"
  wine=$(command -v wine64 || echo /usr/lib/wine/wine64)
  wineserver=$(command -v wineserver || echo /usr/lib/wine/wineserver)
  # A throw-away wine prefix: nothing of an earlier run (or of the user's own) is used.
  prefix=$(mktemp -d)
  trap 'WINEPREFIX="$prefix" "$wineserver" -k 2>/dev/null || true; rm -rf "$prefix"' EXIT
  st=0
  WINEDEBUG=-all WINEPREFIX="$prefix" "$wine" build/windows-core/windows_core_tests.exe "${@:2}" || st=$?
  exit $st
fi
cmake --preset "$preset" >/dev/null
cmake --build --preset "$preset" -j "${VELMORA_JOBS:-$(nproc)}"
