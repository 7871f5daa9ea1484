#!/usr/bin/env bash
# The main job: records what the default playback device renders to a WAV
# file. Where no sound server is running, starts the project's private one and
# plays a test tone into it, so that the recording holds real captured audio.
#   bash scripts/demo.sh [--seconds N] [--out FILE]
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh
[ -f build/Release/velora.node ] || node scripts/build/build.js

probe_conf="$(mktemp)"
echo "autospawn = no" >"$probe_conf"
server_running=0
PULSE_CLIENTCONFIG="$probe_conf" timeout 5 pactl info >/dev/null 2>&1 && server_running=1
rm -f "$probe_conf"
if [ "$server_running" = 1 ]; then
  echo "Recording from your sound server's default playback device."
else
  export VELORA_SOUND_DIR="${VELORA_SOUND_DIR:-$PWD/.velora-demo-sound}"
  bash scripts/sound-server.sh start
  eval "$(bash scripts/sound-server.sh env)"
  tone="$VELORA_SOUND_DIR/tone.wav"
  sox -q -n -r 48000 -c 2 -b 16 "$tone" synth 30 sine 440 sine 660 tremolo 0.5 90 gain -3
  paplay "$tone" &
  player=$!
  trap 'kill $player 2>/dev/null || true; bash scripts/sound-server.sh stop' EXIT
  echo "No sound server was running: started the project's private one and playing a test tone into it."
fi

node examples/record.js "$@"
