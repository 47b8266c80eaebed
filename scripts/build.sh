#!/usr/bin/env bash
# Configures and builds one preset (default: dev). Usage: scripts/build.sh [dev|tsan|release]
set -euo pipefail
cd "$(dirname "$0")/.."
preset="${1:-dev}"
# Let ccache share results between clones of the repository (paths are made relative).
export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1
cmake --preset "$preset" >/dev/null
cmake --build --preset "$preset" -j "${VELMORA_JOBS:-$(nproc)}"
