# shellcheck shell=bash
# Sourced. The Debian 13 root in which Wine 10 runs (Debian 12's Wine refuses
# loopback capture), kept between runs outside the clone: VELORA_WINE_ROOT,
# default /var/tmp/velora-wine. scripts/test/wine-setup.sh makes it.

WINE_ROOT="${VELORA_WINE_ROOT:-/var/tmp/velora-wine}"
# The Wine prefix, as the root sees it.
WINE_PREFIX=/root/velora-prefix
# Marks a root that is set up completely.
# shellcheck disable=SC2034 # for the scripts that source this
WINE_READY="$WINE_ROOT/.velora-prefix-ok"

wine_root_fail() {
  echo "${WINE_LOG_NAME:-wine}: FAIL: $*" >&2
  exit 1
}

case "$WINE_ROOT" in
  /*) ;;
  *) wine_root_fail "VELORA_WINE_ROOT must be an absolute path (got '$WINE_ROOT')" ;;
esac
case "$WINE_ROOT/" in
  "$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"/*)
    wine_root_fail "VELORA_WINE_ROOT must be outside the clone" ;;
esac
[ "$(id -u)" = 0 ] || wine_root_fail "needs root (debootstrap, chroot and bind mounts)"

# One user of the root at a time, held until the caller exits: another's
# clean-up would unmount under this one.
lock_wine_root() {
  mkdir -p "$(dirname "$WINE_ROOT")"
  exec 9>"$WINE_ROOT.lock"
  flock -w 900 9 || wine_root_fail "another run has held $WINE_ROOT.lock for 15 minutes"
}

# Everything mounted below the root, deepest first.
wine_root_mounts() {
  awk -v root="$WINE_ROOT" '$2 == root || index($2, root "/") == 1 { print $2 }' /proc/self/mounts | sort -r
}

unmount_wine_root() {
  local m
  for m in $(wine_root_mounts); do
    umount "$m" 2>/dev/null || umount -l "$m" 2>/dev/null || true
  done
  [ -z "$(wine_root_mounts)" ]
}

mount_wine_root() {
  mountpoint -q "$WINE_ROOT/proc" || mount -t proc proc "$WINE_ROOT/proc"
  # Slave at once, so that no unmount below it can reach the host's /dev.
  mountpoint -q "$WINE_ROOT/dev" || mount --rbind --make-rslave /dev "$WINE_ROOT/dev"
}

in_wine_root() {
  chroot "$WINE_ROOT" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LANG=C.UTF-8 \
    DEBIAN_FRONTEND=noninteractive WINEPREFIX="$WINE_PREFIX" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" "$@"
}
