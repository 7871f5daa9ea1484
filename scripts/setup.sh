#!/usr/bin/env bash
# Installs the Debian and npm packages that building and testing need. Safe
# to run again: does nothing when everything is present. Debian 12, as root.
set -euo pipefail

PACKAGES=(
  libpulse-dev pulseaudio pulseaudio-utils sox python3 make g++ cmake clang-format
  libgtest-dev libgmock-dev libbenchmark-dev
  pipewire pipewire-pulse wireplumber dbus
)
# Debian's Node keeps its headers in libnode-dev; the build uses them offline.
command -v node >/dev/null || PACKAGES+=(nodejs npm libnode-dev)

cd "$(dirname "$0")/.."
source scripts/lib/apt.sh
need_packages "${PACKAGES[@]}"

# The npm dependencies (every one package.json names); the build script
# runs later, so skip install scripts.
node scripts/npm-deps.js || npm install --no-audit --no-fund --ignore-scripts
