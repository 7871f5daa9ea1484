#!/usr/bin/env bash
# Runs the package's Windows prebuilt binaries inside Windows node.exe under
# Wine 10: sets up the Wine root if it is not (scripts/test/wine-setup.sh), starts
# a private sound server whose default sink Wine's WASAPI records, installs
# the packed tarball into an empty project inside the root, stages each
# Windows Node that has a prebuilt binary, and runs test/windows/wine.test.js.
# The binaries come from scripts/build/prebuild.js (npm run prebuilds), which
# leaves each node.exe in build-windows/ too.
#
#   scripts/test/wine-test.sh        VELORA_WINE_ARCHS picks architectures
#                               (default "ia32 x64")
#
# Never skips: anything that cannot be done is a failure.
set -euo pipefail
cd "$(dirname "$0")/../.."
WINE_LOG_NAME=wine-test
source scripts/lib/apt.sh
source scripts/lib/wine-root.sh

ARCHS="${VELORA_WINE_ARCHS:-ia32 x64}"
# Where the stage and the sound server's socket appear inside the root; the
# layout is test/windows/wine.js's.
STAGE=/root/velora-test
INNER_SOCKET_DIR=/run/velora-pulse

fail() { wine_root_fail "$@"; }
log() { echo "wine-test: $*"; }

need_packages pulseaudio pulseaudio-utils || fail "could not install the sound server"
node scripts/build/prebuild.js --check >/dev/null || fail "prebuilt binaries are missing: run npm run prebuilds"
# "ARCH VERSION" of each Windows Node with a prebuilt binary, of the architectures asked for.
mapfile -t NODES < <(node scripts/build/node-lines.js windows | awk -v archs=" $ARCHS " 'index(archs, " " $1 " ")')
[ ${#NODES[@]} -gt 0 ] || fail "no Windows Node for the architectures '$ARCHS'"
for node in "${NODES[@]}"; do
  read -r arch version <<<"$node"
  [ -f "build-windows/node-v$version/win-$arch/node.exe" ] ||
    fail "no node.exe $version for $arch in build-windows/: run npm run prebuilds"
done
bash scripts/test/wine-setup.sh || fail "the Wine root could not be set up"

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
# A second device, there before node.exe starts: Wine lists the endpoints it
# finds then.
bash scripts/sound-server.sh add-sink velora_other --rate 44100 --channels 1 >/dev/null ||
  fail "could not add the second sink"
SOCKET="${PULSE_SERVER#unix:}"
[ -S "$SOCKET" ] || fail "the sound server has no socket at $SOCKET"

mount_wine_root
mkdir -p "$WINE_ROOT$INNER_SOCKET_DIR"
mount --bind "$(dirname "$SOCKET")" "$WINE_ROOT$INNER_SOCKET_DIR"

# The tarball installed into an empty project as npm installs it on Windows
# (the dependencies are plain JavaScript); its install step is for the tests
# to run, in Windows node.exe. The repository's tests go beside the installed
# package, whose files they load.
npm pack --silent --ignore-scripts --pack-destination "$SCRATCH" >/dev/null || fail "npm pack failed"
rm -rf "$WINE_ROOT$STAGE"
APP="$WINE_ROOT$STAGE/app"
mkdir -p "$APP"
echo '{ "name": "app", "private": true }' >"$APP/package.json"
(cd "$APP" && npm install "$SCRATCH"/velora-*.tgz --ignore-scripts --no-audit --no-fund --prefer-offline --silent) ||
  fail "npm install of the tarball failed"
cp -r test "$APP/node_modules/velora/"
for node in "${NODES[@]}"; do
  read -r arch version <<<"$node"
  mkdir -p "$WINE_ROOT$STAGE/nodes/$arch-$version"
  cp "build-windows/node-v$version/win-$arch/node.exe" "$WINE_ROOT$STAGE/nodes/$arch-$version/"
done
log "$(in_wine_root wine --version); Windows Nodes: $(printf '%s, ' "${NODES[@]}" | sed 's/, $//')"

VELORA_WINE_ROOT="$WINE_ROOT" VELORA_WINE_STAGE="$STAGE" VELORA_WINE_ARCHS="$ARCHS" \
  VELORA_WINE_PULSE_SERVER="unix:$INNER_SOCKET_DIR/$(basename "$SOCKET")" \
  node --test --test-concurrency=1 test/windows/wine.test.js
