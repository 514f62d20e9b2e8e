#!/usr/bin/env bash
# Installs everything the tracker and its tests need on Debian 12. Safe to run again:
# apt skips what is installed, npm ci reinstalls from the lock file.
set -euo pipefail

APT_PACKAGES=(
  # build
  build-essential cmake ninja-build pkg-config clang-format
  # fuzzing: clang 16 (clang 14 cannot compile libstdc++ 12's <expected>), libFuzzer, symbolizer
  clang-16 libclang-rt-16-dev llvm
  # libraries
  libsqlite3-dev libcurl4-openssl-dev ca-certificates libssl-dev libboost-dev
  nlohmann-json3-dev libfmt-dev libx11-dev libxcb1-dev libxcb-randr0-dev
  libglib2.0-dev libpng-dev libbrotli-dev uuid-dev libgtk-3-dev libwebkit2gtk-4.1-dev
  # tests
  libgtest-dev libgmock-dev libbenchmark-dev
  xvfb x11-xserver-utils xdotool scrot maim imagemagick dbus dbus-x11 strace sqlite3
  webkit2gtk-driver chromium xclip
)
# The machine may carry its own Node.js that already bundles npm; only add Debian's when absent.
if ! command -v npm >/dev/null 2>&1; then APT_PACKAGES+=(nodejs npm); fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

missing=()
for pkg in "${APT_PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$pkg")
  fi
done

if [ "${#missing[@]}" -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
if [ -f "$here/web/package-lock.json" ]; then
  (cd "$here/web" && npm ci --no-audit --no-fund)
fi
