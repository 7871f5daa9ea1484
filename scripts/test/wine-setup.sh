#!/usr/bin/env bash
# Makes the root in which the Windows tests run Wine 10: Debian 13 by
# debootstrap, Wine with its 32-bit part and libpulse for Wine's audio, and a
# Wine prefix. Each step is done once and marked done; the root is kept
# outside the clone (scripts/lib/wine-root.sh says where). First set-up needs
# root, network to the Debian mirror, about 3 GB and two minutes.
#
#   scripts/test/wine-setup.sh          set up what is not set up yet
#   scripts/test/wine-setup.sh remove   unmount and delete the root
set -euo pipefail
cd "$(dirname "$0")/../.."
WINE_LOG_NAME=wine-setup
source scripts/lib/apt.sh
source scripts/lib/wine-root.sh

SUITE="${VELORA_WINE_SUITE:-trixie}"
MIRROR="${VELORA_DEBIAN_MIRROR:-}"

fail() { wine_root_fail "$@"; }
log() { echo "wine-setup: $*"; }

# Removes the root only once nothing is mounted in it, so that a bind mount
# never takes host files with it.
remove_root() {
  unmount_wine_root || fail "cannot unmount everything below $WINE_ROOT; not removing it"
  rm -rf --one-file-system "$WINE_ROOT"
}

setup_base() {
  [ -f "$WINE_ROOT/.velora-base-ok" ] && return
  if [ -e "$WINE_ROOT" ]; then
    log "removing an unfinished root at $WINE_ROOT"
    remove_root
  fi
  log "debootstrap $SUITE into $WINE_ROOT"
  # shellcheck disable=SC2086
  debootstrap --variant=minbase "$SUITE" "$WINE_ROOT" $MIRROR >"$WINE_ROOT.debootstrap.log" 2>&1 ||
    { tail -n 20 "$WINE_ROOT.debootstrap.log" >&2; unmount_wine_root || true
      fail "debootstrap $SUITE failed (log: $WINE_ROOT.debootstrap.log)"; }
  rm -f "$WINE_ROOT.debootstrap.log"
  touch "$WINE_ROOT/.velora-base-ok"
}

setup_wine() {
  [ -f "$WINE_ROOT/.velora-wine-ok" ] && return
  log "installing Wine with its 32-bit part inside $WINE_ROOT"
  mount_wine_root
  in_wine_root dpkg --add-architecture i386
  in_wine_root dpkg --configure -a >/dev/null 2>&1 || true
  cp scripts/lib/apt.sh "$WINE_ROOT/root/velora-apt.sh"
  in_wine_root bash -c 'source /root/velora-apt.sh && need_packages "$@"' apt \
    wine wine64 wine32:i386 libwine:i386 libpulse0:i386 libpulse0 || fail "installing Wine inside $WINE_ROOT failed"
  in_wine_root test -x /usr/lib/wine/wine || fail "Wine's 32-bit loader is missing inside $WINE_ROOT"
  in_wine_root apt-get clean
  touch "$WINE_ROOT/.velora-wine-ok"
}

setup_prefix() {
  [ -f "$WINE_READY" ] && return
  log "creating the Wine prefix"
  mount_wine_root
  rm -rf "$WINE_ROOT$WINE_PREFIX"
  in_wine_root env WINEARCH=win64 wineboot --init >/dev/null 2>&1 || fail "wineboot --init failed inside $WINE_ROOT"
  in_wine_root wineserver -w || true
  [ -d "$WINE_ROOT$WINE_PREFIX/drive_c/windows/syswow64" ] ||
    fail "the Wine prefix has no 32-bit system folder (syswow64)"
  touch "$WINE_READY"
}

need_packages debootstrap debian-archive-keyring util-linux || fail "could not install debootstrap"
lock_wine_root
trap 'unmount_wine_root || echo "wine-setup: could not unmount everything below $WINE_ROOT" >&2' EXIT
case "${1:-}" in
  remove)
    remove_root
    rm -f "$WINE_ROOT.debootstrap.log"
    log "removed $WINE_ROOT"
    ;;
  "")
    setup_base
    setup_wine
    setup_prefix
    log "Wine root ready at $WINE_ROOT ($(mount_wine_root && in_wine_root wine --version))"
    ;;
  *) sed -n '2,/^set -euo/p' "$0" | sed '$d' | sed 's/^# \{0,1\}//' >&2; exit 2 ;;
esac
