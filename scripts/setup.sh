#!/usr/bin/env bash
# Installs what a fresh Debian 12 machine lacks to build, run and test Velmora:
# Debian packages (when missing) and the UI's npm packages (npm ci).
set -euo pipefail
cd "$(dirname "$0")/.."

APT_PACKAGES=(
  build-essential cmake ninja-build pkg-config ccache git
  libsqlite3-dev libssl-dev libargon2-dev libre2-dev libfmt-dev nlohmann-json3-dev
  libboost-dev libssh-dev libcurl4-openssl-dev
  libwebkit2gtk-4.1-dev libgtk-3-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  nodejs npm
  chromium openssh-server openssh-client xvfb xauth argon2 procps tmux
  python3-gi gir1.2-webkit2-4.1 libxtst6
  afl++
  lintian appstream desktop-file-utils librsvg2-bin
  g++-mingw-w64-x86-64-posix wine64
)

missing=()
for p in "${APT_PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
# Node may come from elsewhere than Debian (the machine image ships its own).
if command -v node >/dev/null && command -v npm >/dev/null; then
  missing=("${missing[@]/nodejs}"); missing=("${missing[@]/npm}")
fi
want=()
for p in "${missing[@]}"; do [ -n "$p" ] && want+=("$p"); done
if [ ${#want[@]} -gt 0 ]; then
  echo "setup: installing ${want[*]}"
  SUDO=""; [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  $SUDO apt-get update -q
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -q "${want[@]}"
fi

if [ -f frontend/package-lock.json ]; then
  (cd frontend && npm ci --no-audit --no-fund --loglevel=error)
elif [ -f frontend/package.json ]; then
  (cd frontend && npm install --no-audit --no-fund --loglevel=error)
fi
if [ -f tests/e2e/package-lock.json ]; then
  (cd tests/e2e && npm ci --no-audit --no-fund --loglevel=error)
fi
