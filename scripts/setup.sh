#!/usr/bin/env bash
# Installs the Debian and npm packages that building and testing need. Safe
# to run again: does nothing when everything is present. Debian 12, as root.
set -euo pipefail

PACKAGES=(
  libpulse-dev pulseaudio pulseaudio-utils sox python3 make g++ cmake
  libgtest-dev libgmock-dev libbenchmark-dev
)
# Debian's Node keeps its headers in libnode-dev; the build uses them offline.
command -v node >/dev/null || PACKAGES+=(nodejs npm libnode-dev)

missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -ne 0 ]; then
  if [ "$(id -u)" != 0 ]; then
    echo "setup: missing packages: ${missing[*]}; run as root to install them" >&2
    exit 1
  fi
  echo "setup: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# The npm dependencies; the build script runs later, so skip install scripts.
cd "$(dirname "$0")/.."
deps=(nan node-gyp-build node-gyp typescript @arethetypeswrong/cli)
for d in "${deps[@]}"; do
  [ -d "node_modules/$d" ] || { npm install --no-audit --no-fund --ignore-scripts; break; }
done
