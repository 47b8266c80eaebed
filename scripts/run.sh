#!/usr/bin/env bash
# Sets up, builds (release) and runs Velmora: the desktop window when a display is there,
# otherwise the same UI served on loopback for a browser (the address is printed).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
scripts/build.sh release
bin=build/release/src/velmora
if [ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ] && [ "${1:-}" != "--serve" ]; then
  exec "$bin" "$@"
fi
echo "No display found: serving the UI for a browser instead (open the address below)."
[ "${1:-}" = "--serve" ] && shift
exec "$bin" --serve "$@"
