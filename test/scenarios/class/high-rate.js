'use strict';
// A run through the class while the pattern plays at the sink's format:
// what arrived, by pattern.js's reading.
//   node high-rate.js SECONDS RATE CHANNELS
const { execFileSync } = require('node:child_process');
const { Velora, report, sleep, pattern } = require('../harness');

const [seconds, rate, channels] = process.argv.slice(2).map(Number);

// Played in the sink's own channel map, so that the server does not remix:
// servers differ in their default maps beyond stereo.
function sinkChannelMap() {
  const name = execFileSync('pactl', ['get-default-sink'], { encoding: 'utf8' }).trim();
  const sinks = JSON.parse(execFileSync('pactl', ['-f', 'json', 'list', 'sinks'], { encoding: 'utf8' }));
  return sinks.find((s) => s.name === name).channel_map;
}

function played() {
  const player = pattern.playFrames(pattern.patternFrames(0, Math.round(seconds * rate), channels),
    { rate, channels, channelMap: sinkChannelMap() });
  return new Promise((resolve) => player.on('exit', resolve));
}

(async () => {
  const chunks = [];
  let calls = 0;
  const object = new Velora();
  object.registerCapture((err, frameBytes, buffer) => {
    calls++;
    if (buffer.length) chunks.push(buffer);
  });
  object.startCapture();
  await played();
  await sleep(400);
  object.stopCapture();
  const bytes = Buffer.concat(chunks);
  report({ ...pattern.scanPattern(bytes, channels), ...pattern.countPattern(bytes, channels), calls });
})();
