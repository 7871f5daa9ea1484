'use strict';
// A stream on the default sink while the default moves to another sink: a
// pattern before the move, then one on each sink: what the stream delivers
// before and after the move, and when.
//   SOUND_SCRIPT=... node follow.js PACKAGE_DIR FOLLOW RATE CHANNELS
// FOLLOW is "true" or "false"; RATE and CHANNELS are the other sink's.
const { execFileSync } = require('node:child_process');
const { performance } = require('node:perf_hooks');
const velora = require(process.argv[2]);
const pattern = require('../fixtures/pattern');
const report = require('./report');

const follow = process.argv[3] === 'true';
const rate = Number(process.argv[4]);
const channels = Number(process.argv[5]);
const script = (...args) => execFileSync('bash', [process.env.SOUND_SCRIPT, ...args], { stdio: 'ignore' });
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// `seconds` of the pattern from frame `first` into `device`.
function play(device, seconds, sinkRate, sinkChannels, first) {
  const player = pattern.pacatPlayer({ rate: sinkRate, channels: sinkChannels, device,
    channelMap: sinkChannels === 6 ? 'surround-51' : sinkChannels === 1 ? 'mono' : undefined });
  player.stdin.end(pattern.patternFrames(first, Math.round(seconds * sinkRate), sinkChannels));
  return new Promise((resolve) => player.on('exit', resolve));
}

function check(chunks, n) {
  try {
    return pattern.checkPattern(Buffer.concat(chunks), n);
  } catch (err) {
    return err.message;
  }
}

(async () => {
  script('add-sink', 'other', '--rate', String(rate), '--channels', String(channels));
  const stream = velora.createCaptureStream({ followDefault: follow });
  const events = [];
  const parts = [[]];
  let movedAt = 0;
  let firstAfter = 0;
  stream.on('format', (f) => events.push(['format', f.device.id, f.sampleRate, f.channels]));
  stream.on('device', (f, previous) => {
    events.push(['device', f.device.id, f.sampleRate, f.channels, previous.device.id]);
    parts.push([]);
  });
  stream.on('data', (c) => {
    if (parts.length > 1 && !firstAfter) firstAfter = performance.now();
    parts[parts.length - 1].push(c);
  });
  await new Promise((resolve) => stream.once('format', resolve));
  // The server moves the streams that play when the default changes: the
  // first pattern ends before, the others start after.
  await play('velora_sink', 1, 48000, 2, 0);
  await sleep(300);
  movedAt = performance.now();
  script('set-default', 'other');
  await sleep(300);
  // Without following, the rest goes on the sink the stream stayed on.
  if (!follow) parts.push([]);
  // Starts elsewhere in the sequence, so that neither passes for the other.
  await Promise.all([play('other', 2, rate, channels, 12345), play('velora_sink', 2, 48000, 2, 23456)]);
  await sleep(300);
  stream.stop();
  await new Promise((resolve) => stream.on('end', resolve));
  report({
    events,
    switches: stream.switches,
    frames: parts.map((p, i) => check(p, i > 0 && follow ? channels : 2)),
    gapMs: firstAfter ? firstAfter - movedAt : null,
  });
})();
