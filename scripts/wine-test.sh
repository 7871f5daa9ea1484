#!/usr/bin/env bash
# Runs the module for Windows inside Windows node.exe under Wine 10: builds
# velora.node and velora_device.node for each architecture
# (scripts/windows/build.sh), sets up the
# Wine root if it is not (scripts/wine-setup.sh), starts a private sound
# server whose default sink Wine's WASAPI records, stages the package with
# the Windows build in it, and runs test/windows/wine.test.js.
#
#   scripts/wine-test.sh        VELORA_WINE_ARCHS picks architectures
#                               (default "ia32 x64"), VELORA_WINE_NODE the
#                               Node version (default 22.23.2)
#
# Never skips: anything that cannot be done is a failure.
set -euo pipefail
cd "$(dirname "$0")/.."
WINE_LOG_NAME=wine-test
source scripts/lib/apt.sh
source scripts/lib/wine-root.sh

ARCHS="${VELORA_WINE_ARCHS:-ia32 x64}"
NODE_VERSION="${VELORA_WINE_NODE:-22.23.2}"
# Where the stage and the sound server's socket appear inside the root.
STAGE=/root/velora-test
INNER_SOCKET_DIR=/run/velora-pulse

fail() { wine_root_fail "$@"; }
log() { echo "wine-test: $*"; }

need_packages pulseaudio pulseaudio-utils || fail "could not install the sound server"
TARGETS="velora velora_device"
for arch in $ARCHS; do
  for target in $TARGETS; do
    bash scripts/windows/build.sh --arch "$arch" --node "$NODE_VERSION" --target "$target" \
      --out "build-windows/v$NODE_VERSION-win32-$arch/$target.node" || fail "the $arch build of $target failed"
  done
done
bash scripts/wine-setup.sh || fail "the Wine root could not be set up"

lock_wine_root
[ -f "$WINE_READY" ] || fail "the Wine root at $WINE_ROOT is not set up"
SCRATCH="$(mktemp -d)"
SOUND_DIR="$SCRATCH/sound"
cleanup() {
  if mountpoint -q "$WINE_ROOT/proc"; then in_wine_root wineserver -k >/dev/null 2>&1 || true; fi
  VELORA_SOUND_DIR="$SOUND_DIR" bash scripts/sound-server.sh stop >/dev/null 2>&1 || true
  unmount_wine_root || echo "wine-test: could not unmount everything below $WINE_ROOT" >&2
  rm -rf "$SCRATCH" "$WINE_ROOT$STAGE"
}
trap cleanup EXIT

# Its own server, so that no other suite's sinks or defaults can get in.
export VELORA_SOUND_DIR="$SOUND_DIR"
bash scripts/sound-server.sh start >/dev/null || fail "scripts/sound-server.sh start failed"
eval "$(bash scripts/sound-server.sh env)"
SOCKET="${PULSE_SERVER#unix:}"
[ -S "$SOCKET" ] || fail "the sound server has no socket at $SOCKET"

mount_wine_root
mkdir -p "$WINE_ROOT$INNER_SOCKET_DIR"
mount --bind "$(dirname "$SOCKET")" "$WINE_ROOT$INNER_SOCKET_DIR"

# The package as npm packs it, with the tests and the Windows build in it.
npm pack --silent --ignore-scripts --pack-destination "$SCRATCH" >/dev/null || fail "npm pack failed"
rm -rf "$WINE_ROOT$STAGE"
for arch in $ARCHS; do
  dest="$WINE_ROOT$STAGE/win32-$arch"
  mkdir -p "$dest/package/build/Release"
  tar xzf "$SCRATCH"/velora-*.tgz -C "$dest/package" --strip-components=1
  # What npm would install beside it: the loader's own dependencies.
  mkdir -p "$dest/package/node_modules"
  for dep in $(node -p "Object.keys(require('./package.json').dependencies).join(' ')"); do
    cp -r "node_modules/$dep" "$dest/package/node_modules/"
  done
  cp -r test "$dest/package/"
  for target in $TARGETS; do cp "build-windows/v$NODE_VERSION-win32-$arch/$target.node" "$dest/package/build/Release/"; done
  cp "build-windows/node-v$NODE_VERSION/win-$arch/node.exe" "$dest/"
done
log "$(in_wine_root wine --version), Windows node.exe v$NODE_VERSION ($ARCHS)"

VELORA_WINE_ROOT="$WINE_ROOT" VELORA_WINE_STAGE="$STAGE" VELORA_WINE_ARCHS="$ARCHS" \
  VELORA_WINE_PULSE_SERVER="unix:$INNER_SOCKET_DIR/$(basename "$SOCKET")" \
  node --test --test-concurrency=1 test/windows/wine.test.js
