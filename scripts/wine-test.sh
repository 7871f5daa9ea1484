#!/usr/bin/env bash
# Runs the engine's real Windows capture path under Wine: builds
# test/windows/wine_capture_test.cc as a 32-bit Windows program and runs it
# under Wine 10, whose WASAPI talks to a private PulseAudio server.
#
# Debian 12's Wine refuses loopback capture, so Wine 10 runs inside a Debian 13
# root made with debootstrap. That root is kept between runs, outside the
# clone: VELORA_WINE_ROOT (default /var/tmp/velora-wine). First set-up needs
# root, network to the Debian mirror, about 3 GB and two minutes.
#
#   scripts/wine-test.sh          set up if needed, build, run, check
#   scripts/wine-test.sh setup    set up only
#   scripts/wine-test.sh remove   unmount and delete the root
#
# Starts its own instance of scripts/sound-server.sh, so that no other suite's
# sinks or defaults can get in, and stops it afterwards. Never skips: anything
# that cannot be done is a failure.
set -euo pipefail
cd "$(dirname "$0")/.."
REPO="$PWD"

ROOT="${VELORA_WINE_ROOT:-/var/tmp/velora-wine}"
SUITE="${VELORA_WINE_SUITE:-trixie}"
MIRROR="${VELORA_DEBIAN_MIRROR:-}"
# Where the sound server's socket directory appears inside the root.
INNER_SOCK_DIR=/run/velora-pulse
WINE_TIMEOUT="${VELORA_WINE_TIMEOUT:-120}"

fail() {
  echo "wine-test: FAIL: $*" >&2
  exit 1
}
log() { echo "wine-test: $*"; }

case "$ROOT" in
  /*) ;;
  *) fail "VELORA_WINE_ROOT must be an absolute path (got '$ROOT')" ;;
esac
case "$ROOT/" in
  "$REPO"/*) fail "VELORA_WINE_ROOT must be outside the clone ($REPO)" ;;
esac
[ "$(id -u)" = 0 ] || fail "needs root (debootstrap, chroot and bind mounts); run as root"

need_host_tools() {
  local missing=()
  command -v debootstrap >/dev/null || missing+=(debootstrap)
  command -v i686-w64-mingw32-g++-posix >/dev/null || missing+=(g++-mingw-w64-i686)
  command -v x86_64-w64-mingw32-g++-posix >/dev/null || missing+=(g++-mingw-w64-x86-64)
  command -v pulseaudio >/dev/null || missing+=(pulseaudio)
  command -v pactl >/dev/null || missing+=(pulseaudio-utils)
  command -v mountpoint >/dev/null || missing+=(util-linux)
  if [ ${#missing[@]} -ne 0 ]; then
    log "installing ${missing[*]}"
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq || fail "apt-get update failed"
    apt-get install -y -qq "${missing[@]}" >/dev/null || fail "could not install ${missing[*]}"
  fi
}

# Everything mounted below the root, deepest first.
mounts_below_root() {
  awk -v root="$ROOT" '$2 == root || index($2, root "/") == 1 { print $2 }' /proc/self/mounts | sort -r
}

unmount_all() {
  local m
  for m in $(mounts_below_root); do
    umount "$m" 2>/dev/null || umount -l "$m" 2>/dev/null || true
  done
  [ -z "$(mounts_below_root)" ]
}

# Removes the root only once nothing is mounted in it, so that a bind mount
# never takes host files with it.
remove_root() {
  unmount_all || fail "cannot unmount everything below $ROOT; not removing it"
  rm -rf --one-file-system "$ROOT"
}

in_root() {
  chroot "$ROOT" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LANG=C.UTF-8 \
    DEBIAN_FRONTEND=noninteractive "$@"
}

mount_system() {
  mountpoint -q "$ROOT/proc" || mount -t proc proc "$ROOT/proc"
  # Slave at once, so that no unmount below it can reach the host's /dev.
  mountpoint -q "$ROOT/dev" || mount --rbind --make-rslave /dev "$ROOT/dev"
}

setup_base() {
  if [ -f "$ROOT/.velora-base-ok" ]; then return; fi
  if [ -e "$ROOT" ]; then
    log "removing an unfinished root at $ROOT"
    remove_root
  fi
  log "debootstrap $SUITE into $ROOT (a few minutes on first set-up)"
  mkdir -p "$(dirname "$ROOT")"
  # shellcheck disable=SC2086
  debootstrap --variant=minbase "$SUITE" "$ROOT" $MIRROR >"$ROOT.debootstrap.log" 2>&1 ||
    { tail -n 20 "$ROOT.debootstrap.log" >&2; unmount_all || true
      fail "debootstrap $SUITE failed (log: $ROOT.debootstrap.log)"; }
  rm -f "$ROOT.debootstrap.log"
  touch "$ROOT/.velora-base-ok"
}

setup_wine() {
  if [ -f "$ROOT/.velora-wine-ok" ]; then return; fi
  log "installing Wine with its 32-bit part inside $ROOT"
  mount_system
  in_root dpkg --add-architecture i386
  in_root dpkg --configure -a >/dev/null 2>&1 || true
  in_root apt-get update -qq || fail "apt-get update inside $ROOT failed"
  in_root apt-get install -y -qq --no-install-recommends \
    wine wine64 wine32:i386 libwine:i386 libpulse0:i386 libpulse0 >/dev/null ||
    fail "installing Wine inside $ROOT failed"
  in_root test -x /usr/lib/wine/wine || fail "Wine's 32-bit loader is missing inside $ROOT"
  in_root apt-get clean
  touch "$ROOT/.velora-wine-ok"
}

setup_prefix() {
  if [ -f "$ROOT/.velora-prefix-ok" ]; then return; fi
  log "creating the Wine prefix"
  mount_system
  rm -rf "$ROOT/root/velora-prefix"
  in_root env WINEPREFIX=/root/velora-prefix WINEARCH=win64 WINEDEBUG=-all \
    WINEDLLOVERRIDES="mscoree,mshtml=" wineboot --init >/dev/null 2>&1 ||
    fail "wineboot --init failed inside $ROOT"
  in_root env WINEPREFIX=/root/velora-prefix wineserver -w || true
  [ -d "$ROOT/root/velora-prefix/drive_c/windows/syswow64" ] ||
    fail "the Wine prefix has no 32-bit system folder (syswow64)"
  touch "$ROOT/.velora-prefix-ok"
}

need_host_tools
# One run at a time per root: another's clean-up would unmount under this one.
mkdir -p "$(dirname "$ROOT")"
exec 9>"$ROOT.lock"
flock -w 900 9 || fail "another run holds $ROOT.lock"
trap 'unmount_all || echo "wine-test: could not unmount everything below $ROOT" >&2' EXIT
if [ "${1:-}" = remove ]; then
  remove_root
  rm -f "$ROOT.debootstrap.log"
  log "removed $ROOT"
  exit 0
fi
setup_base
setup_wine
setup_prefix
if [ "${1:-}" = setup ]; then
  log "Wine root ready at $ROOT"
  exit 0
fi

# --- Sound server -----------------------------------------------------------

SOUND_SCRIPT_DIR=""
RECORDER_PID=""
PLAYER_PID=""
WINE_PID=""
cleanup() {
  local pid
  for pid in $PLAYER_PID $WINE_PID $RECORDER_PID; do kill "$pid" 2>/dev/null || true; done
  if [ -f "$ROOT/.velora-prefix-ok" ] && mountpoint -q "$ROOT/proc"; then
    in_root env WINEPREFIX=/root/velora-prefix wineserver -k >/dev/null 2>&1 || true
  fi
  if [ -n "$SOUND_SCRIPT_DIR" ]; then
    VELORA_SOUND_DIR="$SOUND_SCRIPT_DIR" bash scripts/sound-server.sh stop >/dev/null 2>&1 || true
  fi
  unmount_all || echo "wine-test: could not unmount everything below $ROOT" >&2
  if [ -n "${SCRATCH:-}" ]; then rm -rf "$SCRATCH"; fi
}
trap cleanup EXIT

SCRATCH="$(mktemp -d /tmp/velora-wine-test.XXXXXX)"

server_answers() { [ -n "${PULSE_SERVER:-}" ] && timeout 5 pactl info >/dev/null 2>&1; }

[ -f scripts/sound-server.sh ] || fail "scripts/sound-server.sh is missing"
SOUND_SCRIPT_DIR="$SCRATCH/sound"
export VELORA_SOUND_DIR="$SOUND_SCRIPT_DIR"
bash scripts/sound-server.sh start >/dev/null || fail "scripts/sound-server.sh start failed"
eval "$(bash scripts/sound-server.sh env)"
server_answers || fail "the server that scripts/sound-server.sh started does not answer"
log "started a private sound server at $PULSE_SERVER"

case "$PULSE_SERVER" in
  unix:/*) SOCKET="${PULSE_SERVER#unix:}" ;;
  *) fail "PULSE_SERVER must name a unix socket (got '$PULSE_SERVER')" ;;
esac
[ -S "$SOCKET" ] || fail "no socket at $SOCKET"
SINK="$(pactl get-default-sink 2>/dev/null || true)"
[ -n "$SINK" ] || fail "the sound server has no default sink"
log "default sink: $SINK ($(pactl list sinks short | awk -v s="$SINK" '$2 == s { print $4, $5, $6 }'))"

# --- Run ------------------------------------------------------------------------

mount_system
mkdir -p "$ROOT$INNER_SOCK_DIR" "$ROOT/root/velora-test"
mountpoint -q "$ROOT$INNER_SOCK_DIR" && umount "$ROOT$INNER_SOCK_DIR"
mount --bind "$(dirname "$SOCKET")" "$ROOT$INNER_SOCK_DIR"
COOKIE_ENV=()
if [ -n "${PULSE_COOKIE:-}" ] && [ -f "$PULSE_COOKIE" ]; then
  cp "$PULSE_COOKIE" "$ROOT/root/velora-test/cookie"
  COOKIE_ENV=(PULSE_COOKIE=/root/velora-test/cookie)
fi

# An idle sink can hold the first loopback packet back for seconds; a
# low-latency reader on its monitor keeps it running.
parec --latency-msec=10 -d "$SINK.monitor" >/dev/null 2>&1 &
RECORDER_PID=$!

RATE="${VELORA_WINE_RATE:-48000}"
FRAMES=$((RATE * 3))
# The program's pattern: frame n is (1 + n % 32000, -1 - n / 32000), 16-bit.
node -e '
  const frames = Number(process.argv[1]);
  const b = Buffer.alloc(frames * 4);
  for (let n = 0; n < frames; n++) {
    b.writeInt16LE(1 + (n % 32000), 4 * n);
    b.writeInt16LE(-1 - Math.floor(n / 32000), 4 * n + 2);
  }
  process.stdout.write(b);
' "$FRAMES" >"$SCRATCH/pattern.raw" || fail "could not write the pattern"

OUT="$REPO/build-windows"
mkdir -p "$OUT"
WINDOWS_SOURCES=(src/capture_engine.cc)
[ -f src/platform/windows.cc ] && WINDOWS_SOURCES+=(src/platform/windows.cc)
log "Wine: $(in_root wine --version)"

# Builds the test program for one architecture and runs it; the pattern is
# played from here, through the server, once the program says its loopback
# stream flows, so that nothing but the capture is Wine's.
run_arch() {
  local arch="$1" exe="wine_capture_test-$1.exe" out="$SCRATCH/out-$1" err="$SCRATCH/err-$1" rc played=no
  command -v "$arch-w64-mingw32-g++-posix" >/dev/null || {
    echo "wine-test: no $arch-w64-mingw32-g++-posix (g++-mingw-w64-${arch/_/-})" >&2
    return 1
  }
  log "building test/windows/wine_capture_test.cc for $arch-w64-mingw32"
  "$arch-w64-mingw32-g++-posix" -std=c++17 -O2 -Wall -Wextra -Werror -static -Isrc \
    test/windows/wine_capture_test.cc "${WINDOWS_SOURCES[@]}" -lole32 -lavrt -o "$OUT/$exe" || return 1
  cp "$OUT/$exe" "$ROOT/root/velora-test/"
  log "running $exe"
  : >"$out"
  in_root env WINEPREFIX=/root/velora-prefix WINEDEBUG="${WINEDEBUG:--all}" WINEDLLOVERRIDES="mscoree,mshtml=" \
    XDG_RUNTIME_DIR=/root/velora-test PULSE_SERVER="unix:$INNER_SOCK_DIR/$(basename "$SOCKET")" \
    "${COOKIE_ENV[@]}" timeout "$WINE_TIMEOUT" wine "/root/velora-test/$exe" "$RATE" "$FRAMES" \
    >"$out" 2>"$err" &
  WINE_PID=$!
  while kill -0 "$WINE_PID" 2>/dev/null; do
    if grep -qs "^wine_capture_test: ready" "$out"; then
      pacat --format=s16le --rate="$RATE" --channels=2 -d "$SINK" "$SCRATCH/pattern.raw" &
      PLAYER_PID=$!
      wait "$PLAYER_PID" && played=yes
      PLAYER_PID=""
      break
    fi
    sleep 0.1
  done
  rc=0
  wait "$WINE_PID" || rc=$?
  WINE_PID=""
  in_root env WINEPREFIX=/root/velora-prefix wineserver -w >/dev/null 2>&1 || true
  cat "$out"
  if [ $rc -ne 0 ] || [ $played != yes ] || ! grep -q '^wine_capture_test: PASS' "$out"; then
    echo "--- Wine's stderr ($arch):" >&2
    tail -n 40 "$err" >&2
    [ -s "$out" ] || echo "wine-test: $exe printed nothing (is Wine's 32-bit part installed in $ROOT?)" >&2
    [ $played = yes ] || echo "wine-test: the pattern was not played (pacat failed, or $exe never got ready)" >&2
    echo "wine-test: $arch: FAIL (exit code $rc)" >&2
    return 1
  fi
  log "$arch: PASS"
}

# 32-bit first: it is the first target.
read -r -a ARCHS <<<"${VELORA_WINE_ARCHS:-i686 x86_64}"
failed=()
for arch in "${ARCHS[@]}"; do
  run_arch "$arch" || failed+=("$arch")
done
[ ${#failed[@]} -eq 0 ] || fail "Windows capture under Wine: ${failed[*]}"
log "PASS (${ARCHS[*]})"
