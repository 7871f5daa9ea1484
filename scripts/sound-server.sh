#!/usr/bin/env bash
# The project's own sound server, for tests and demos: PulseAudio, or PipeWire
# with its pulse server and WirePlumber. It never touches a user's server: its
# socket, runtime and state live under one directory, and it is started and
# stopped by its own pid. Works as root, without systemd; PipeWire runs in a
# D-Bus session of its own (dbus-run-session).
#
#   sound-server.sh start [--rate R] [--channels C] [--alternate-rate A]
#                         [--format s16|float32]
#                                   (default 48000, 2, no A, s16)
#   sound-server.sh stop
#   sound-server.sh status          exit 0 when it answers
#   sound-server.sh env             prints the client environment; use as
#                                   eval "$(sound-server.sh env)"
#   sound-server.sh pid             the pid of the process that speaks the
#                                   pulse protocol (pulseaudio, pipewire-pulse)
#   sound-server.sh add-sink NAME [--rate R|follow] [--channels C]
#                                [--format s16|float32]
#   sound-server.sh remove-sink NAME
#   sound-server.sh set-default NAME
#   sound-server.sh sink-rate [NAME]   the rate the server gives the sink
#                                   (the default one) now
#
# The last three wrap pactl for fault scenarios. Without an alternate rate
# every sink keeps its rate whatever its streams ask for, so that a test of
# a 44.1 kHz sink captures one. With one, the server may move an idle sink
# to it for a stream at that rate, as a desktop's servers do; a sink added
# with --rate follow has no rate of its own: it idles at the server's rate
# and switches to the alternate one for a player at that rate. With the
# client environment set, the same can be done by hand:
#   pactl load-module module-null-sink sink_name=other rate=44100 channels=2 norewinds=1
#   pactl set-default-sink other
#   pactl unload-module <index printed by load-module>
#
# Directory: VELORA_SOUND_DIR, default .velora-sound/ in the repository.
# Server: VELORA_SOUND_SERVER, pulseaudio (default) or pipewire; a running
# server is stopped as the kind it was started as.
set -euo pipefail

REPO="$(cd "$(dirname "$0")/.." && pwd)"
DIR="${VELORA_SOUND_DIR:-$REPO/.velora-sound}"
case "$DIR" in
  /*) ;;
  *) DIR="$PWD/$DIR" ;;
esac
RUNTIME="$DIR/runtime"
SOCKET="$RUNTIME/pulse/native"
PIDFILE="$DIR/server.pid"
CONFIG="$DIR/server.pa"
LOG="$DIR/server.log"
KINDFILE="$DIR/server.kind"
ALTERNATE_FILE="$DIR/server.alternate"
LAUNCHER="$DIR/pipewire.sh"
PULSE_PIDFILE="$DIR/pulse.pid"
DEFAULT_SINK=velora_sink
# PulseAudio moves an idle sink between its own rate and the server's
# alternate one: to the alternate for a stream at that rate or of its family
# only (44.1 kHz's multiples of 11025, 48 kHz's of 4000). A prime rate is of
# neither family, and no test asks for it: every sink keeps its rate.
UNUSED_ALTERNATE_RATE=9973
START_TIMEOUT_MS=5000

die() {
  echo "sound-server: $*" >&2
  exit 1
}

usage() {
  sed -n '2,/^set -euo/p' "$0" | sed '$d' | sed 's/^# \{0,1\}//'
  exit "${1:-0}"
}

client() {
  env -u DISPLAY PULSE_SERVER="unix:$SOCKET" PULSE_CLIENTCONFIG="$DIR/client.conf" \
    HOME="$DIR/home" XDG_RUNTIME_DIR="$RUNTIME" "$@"
}

answers() {
  [ -S "$SOCKET" ] && client timeout 2 pactl info >/dev/null 2>&1
}

running_kind() { cat "$KINDFILE" 2>/dev/null || echo pulseaudio; }

# Pid of our server when it is alive and really is ours: pulseaudio itself,
# or the D-Bus session that holds PipeWire's processes in a group of its own.
our_pid() {
  local pid marker="$CONFIG"
  [ "$(running_kind)" = pipewire ] && marker="$LAUNCHER"
  [ -f "$PIDFILE" ] || return 1
  pid="$(cat "$PIDFILE")"
  [ -n "$pid" ] && [ -r "/proc/$pid/cmdline" ] || return 1
  tr '\0' ' ' <"/proc/$pid/cmdline" | grep -qF -- "$marker" || return 1
  echo "$pid"
}

# Options shared by the default sink and added ones. Without norewinds the
# first packet of a monitor stream arrives up to 2 s late, and the start of
# each new playback stream never reaches the monitor. PipeWire runs a sink's
# graph at the rate its streams ask for, within the allowed rates, and
# resamples a sink of another rate: forced to the sink's own rate, the graph
# keeps it, as PulseAudio's sinks keep theirs.
sink_args() {
  local name="$1" rate="$2" channels="$3" format="$4"
  local args="sink_name=$name channels=$channels format=${format}le norewinds=1"
  [ "$rate" = follow ] || args="$args rate=$rate"
  [ "$channels" = 6 ] && args="$args channel_map=surround-51"
  if [ "$rate" != follow ] && [ "$(running_kind)" = pipewire ] && [ -z "$(cat "$ALTERNATE_FILE" 2>/dev/null)" ]; then
    args="$args sink_properties=node.force-rate=$rate"
  fi
  echo "$args"
}

valid_rate() {
  [[ "$1" =~ ^[0-9]+$ ]] && [ "$1" -ge 8000 ] && [ "$1" -le 384000 ]
}

# RATE may be "follow" where FOLLOW_OK is set (added sinks only).
parse_format() {
  RATE=48000
  CHANNELS=2
  ALTERNATE_RATE=
  FORMAT=s16
  while [ $# -gt 0 ]; do
    case "$1" in
      --rate) RATE="${2:?--rate needs a value}"; shift 2 ;;
      --format) FORMAT="${2:?--format needs a value}"; shift 2 ;;
      --channels) CHANNELS="${2:?--channels needs a value}"; shift 2 ;;
      --alternate-rate) ALTERNATE_RATE="${2:?--alternate-rate needs a value}"; shift 2 ;;
      *) die "unknown option '$1'" ;;
    esac
  done
  valid_rate "$RATE" || { [ -n "${FOLLOW_OK:-}" ] && [ "$RATE" = follow ]; } || die "bad rate '$RATE'"
  [ -z "$ALTERNATE_RATE" ] || valid_rate "$ALTERNATE_RATE" || die "bad alternate rate '$ALTERNATE_RATE'"
  case "$FORMAT" in s16 | float32) ;; *) die "bad format '$FORMAT' (s16 or float32)" ;; esac
  [[ "$CHANNELS" =~ ^[0-9]+$ ]] && [ "$CHANNELS" -ge 1 ] && [ "$CHANNELS" -le 32 ] || die "bad channel count '$CHANNELS'"
}

# A process that has exited but is not yet reaped counts as gone: whoever
# adopted it may reap it late.
alive() {
  local state
  state="$(cut -d' ' -f3 "/proc/$1/stat" 2>/dev/null)" || return 1
  [ -n "$state" ] && [ "$state" != Z ] && [ "$state" != X ]
}

stop() {
  local pid i target
  if pid="$(our_pid)"; then
    # PipeWire's session leads a process group: all of it goes.
    target="$pid"
    [ "$(running_kind)" = pipewire ] && target="-$pid"
    kill -CONT -- "$target" 2>/dev/null || true
    kill -TERM -- "$target" 2>/dev/null || true
    for i in $(seq 100); do
      alive "$pid" || break
      sleep 0.02
    done
    if alive "$pid"; then
      kill -KILL -- "$target" 2>/dev/null || true
      sleep 0.05
    fi
  fi
  rm -f "$PIDFILE" "$SOCKET" "$PULSE_PIDFILE"
}

start() {
  parse_format "$@"
  local kind="${VELORA_SOUND_SERVER:-pulseaudio}" tool pid waited=0
  case "$kind" in
    pulseaudio) command -v pulseaudio >/dev/null || die "pulseaudio is not installed (scripts/setup.sh)" ;;
    pipewire)
      for tool in pipewire pipewire-pulse wireplumber dbus-run-session; do
        command -v "$tool" >/dev/null || die "$tool is not installed (scripts/setup.sh)"
      done ;;
    *) die "VELORA_SOUND_SERVER must be pulseaudio or pipewire (got '$kind')" ;;
  esac
  command -v pactl >/dev/null || die "pactl is not installed (scripts/setup.sh)"
  # Longer socket paths do not fit a unix socket address.
  [ ${#SOCKET} -le 100 ] || die "socket path too long ($SOCKET); choose a shorter VELORA_SOUND_DIR"
  # A server left over from an earlier start would keep the socket.
  stop
  mkdir -p "$DIR/home/.config/pulse" "$RUNTIME/pulse" "$DIR/state"
  chmod 700 "$RUNTIME" "$RUNTIME/pulse"
  printf 'autospawn = no\n' >"$DIR/client.conf"
  echo "$kind" >"$KINDFILE"
  echo "$ALTERNATE_RATE" >"$ALTERNATE_FILE"
  : >"$LOG"
  if [ "$kind" = pipewire ]; then start_pipewire; else start_pulseaudio; fi
  pid="$(cat "$PIDFILE")"
  until answers; do
    # By pid, not by command line: until the child has exec'd the server, its
    # command line is still this script's.
    if ! alive "$pid"; then
      rm -f "$PIDFILE"
      die "the server exited at start: $(tail -n 5 "$LOG" | tr '\n' ' ')"
    fi
    if [ "$waited" -ge "$START_TIMEOUT_MS" ]; then
      stop
      die "the server did not answer within $START_TIMEOUT_MS ms"
    fi
    sleep 0.01
    waited=$((waited + 10))
  done
  [ "$kind" = pipewire ] || return 0
  # shellcheck disable=SC2046
  client pactl load-module module-null-sink $(sink_args "$DEFAULT_SINK" "$RATE" "$CHANNELS" "$FORMAT") >/dev/null ||
    { stop; die "could not add the sink $DEFAULT_SINK"; }
  # Until the session manager has made the server's metadata, a default
  # cannot be set ("Not supported"); it takes the choice over a moment later.
  ( wait_until "$DEFAULT_SINK to be taken as the default" set_default_now "$DEFAULT_SINK" ) || { stop; exit 1; }
  ( wait_until "$DEFAULT_SINK to become the default sink" default_is "$DEFAULT_SINK" ) || { stop; exit 1; }
}

start_pulseaudio() {
  cat >"$DIR/home/.config/pulse/daemon.conf" <<EOF
default-sample-rate = $RATE
alternate-sample-rate = ${ALTERNATE_RATE:-$UNUSED_ALTERNATE_RATE}
default-sample-channels = $CHANNELS
flat-volumes = no
EOF
  cat >"$CONFIG" <<EOF
load-module module-null-sink $(sink_args "$DEFAULT_SINK" "$RATE" "$CHANNELS" "$FORMAT")
set-default-sink $DEFAULT_SINK
load-module module-native-protocol-unix socket=$SOCKET auth-anonymous=1 auth-cookie-enabled=0
EOF
  # Kept in the foreground of its own process so that its pid is known: a
  # daemonised server can outlive a stop and block the next start.
  env -u DISPLAY -u DBUS_SESSION_BUS_ADDRESS -u PULSE_SERVER \
    HOME="$DIR/home" XDG_CONFIG_HOME="$DIR/home/.config" XDG_RUNTIME_DIR="$RUNTIME" \
    PULSE_RUNTIME_PATH="$RUNTIME/pulse" PULSE_STATE_PATH="$DIR/state" \
    pulseaudio -n --daemonize=no --exit-idle-time=-1 --use-pid-file=no --realtime=no \
    --high-priority=no --log-level=error --log-target=stderr -F "$CONFIG" \
    </dev/null >>"$LOG" 2>&1 &
  echo "$!" >"$PIDFILE"
}

# PipeWire, its pulse server (socket at $RUNTIME/pulse/native) and
# WirePlumber, headless, in a D-Bus session of their own. The graph runs at
# the sink's rate, so that nothing is resampled on the way, and may switch to
# the alternate one where there is one, as PulseAudio may; the sink itself is
# added once the pulse server answers.
start_pipewire() {
  local conf="$DIR/home/.config/pipewire"
  mkdir -p "$conf/pipewire.conf.d"
  cat >"$conf/pipewire.conf.d/velora.conf" <<EOF
context.properties = {
  default.clock.rate = $RATE
  default.clock.allowed-rates = [ $RATE ${ALTERNATE_RATE} ]
}
EOF
  # Its clients start once the daemon's socket is there: a WirePlumber that
  # finds none exits ("Failed to connect to PipeWire"), and no default can
  # then be set.
  cat >"$LAUNCHER" <<EOF
pipewire &
for i in \$(seq 500); do [ -S "$RUNTIME/pipewire-0" ] && break; sleep 0.01; done
pipewire-pulse &
echo \$! >"$PULSE_PIDFILE"
wireplumber &
wait
EOF
  # setsid: the session and all it starts form one process group.
  env -u DISPLAY -u DBUS_SESSION_BUS_ADDRESS -u PULSE_SERVER -u PIPEWIRE_REMOTE \
    HOME="$DIR/home" XDG_CONFIG_HOME="$DIR/home/.config" XDG_RUNTIME_DIR="$RUNTIME" \
    XDG_STATE_HOME="$DIR/state" XDG_DATA_HOME="$DIR/state" \
    setsid dbus-run-session -- bash "$LAUNCHER" </dev/null >>"$LOG" 2>&1 &
  echo "$!" >"$PIDFILE"
}

sink_listed() { client pactl list short sinks 2>/dev/null | awk -v n="$1" '$2 == n { found = 1 } END { exit !found }'; }
default_is() { [ "$(client pactl get-default-sink 2>/dev/null)" = "$1" ]; }
set_default_now() { client pactl set-default-sink "$1" 2>/dev/null; }

# wait_until WHAT COMMAND...: polls COMMAND for up to START_TIMEOUT_MS.
wait_until() {
  local what="$1" waited=0
  shift
  until "$@"; do
    [ "$waited" -lt "$START_TIMEOUT_MS" ] || die "timed out waiting for $what"
    sleep 0.01
    waited=$((waited + 10))
  done
}

sink_module() {
  client pactl list short modules | awk -v n="sink_name=$1" '$2 == "module-null-sink" { for (i = 3; i <= NF; i++) if ($i == n) print $1 }'
}

cmd="${1:-}"
[ $# -gt 0 ] && shift
case "$cmd" in
  start) start "$@" ;;
  stop) stop ;;
  status)
    if answers; then
      echo "running (pid $(our_pid || echo unknown), socket $SOCKET)"
    else
      echo "not running"
      exit 1
    fi
    ;;
  env)
    echo "export PULSE_SERVER=unix:$SOCKET"
    ;;
  pid)
    our_pid >/dev/null || die "not running"
    if [ "$(running_kind)" = pipewire ]; then cat "$PULSE_PIDFILE"; else our_pid; fi
    ;;
  add-sink)
    name="${1:?add-sink needs a sink name}"
    shift
    FOLLOW_OK=1 parse_format "$@"
    answers || die "not running"
    client pactl load-module module-null-sink $(sink_args "$name" "$RATE" "$CHANNELS" "$FORMAT") >/dev/null
    # PipeWire lists a new sink a moment after loading it; a default set
    # before then may not stick.
    wait_until "the sink $name to appear" sink_listed "$name"
    ;;
  remove-sink)
    name="${1:?remove-sink needs a sink name}"
    answers || die "not running"
    modules="$(sink_module "$name")"
    [ -n "$modules" ] || die "no sink '$name'"
    for m in $modules; do client pactl unload-module "$m"; done
    ;;
  set-default)
    name="${1:?set-default needs a sink name}"
    answers || die "not running"
    # PipeWire's session manager applies the choice a moment later: return
    # once the server reports it, so that callers see the change made.
    client pactl set-default-sink "$name"
    wait_until "$name to become the default sink" default_is "$name"
    ;;
  sink-rate)
    answers || die "not running"
    name="${1:-$(client pactl get-default-sink)}"
    # index, name, driver, "s16le 2ch 48000Hz", state
    client pactl list short sinks | awk -v n="$name" '$2 == n { sub(/Hz$/, "", $6); print $6; found = 1 } END { exit !found }' ||
      die "no sink '$name'"
    ;;
  -h | --help | help) usage 0 ;;
  *) usage 1 >&2 ;;
esac
