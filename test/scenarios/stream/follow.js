'use strict';
// A stream on the default sink while the default moves to another sink: a
// pattern before the move, then one on each sink: what the stream delivers
// before and after the move, and when.
//   node follow.js FOLLOW RATE CHANNELS
// FOLLOW is "true" or "false"; RATE and CHANNELS are the other sink's.
const { performance } = require('node:perf_hooks');
const { velora, report, sleep, soundServer, played, describeRun } = require('../stream-harness');

const follow = process.argv[2] === 'true';
const rate = Number(process.argv[3]);
const channels = Number(process.argv[4]);

// What a part's chunks hold, taken as one unbroken run.
function check(chunks, channels) {
  const pcm = Buffer.concat(chunks);
  return describeRun([{ pcm, frames: pcm.length / (channels * 2), position: 0 }], channels);
}

(async () => {
  soundServer('add-sink', 'other', '--rate', String(rate), '--channels', String(channels));
  const stream = velora.createCaptureStream({ followDefault: follow });
  const events = [];
  const parts = [[]];
  const formats = [];
  let movedAt = 0;
  let firstAfter = 0;
  let badChunks = 0;
  stream.on('format', (f) => formats.push(f));
  stream.on('format', (f) => events.push(['format', f.device.id, f.sampleRate, f.channels]));
  stream.on('device', (f, previous) => {
    formats.push(f);
    events.push(['device', f.device.id, f.sampleRate, f.channels, previous.device.id, previous === formats[formats.length - 2]]);
    parts.push([]);
  });
  stream.on('data', (c) => {
    if (parts.length > 1 && !firstAfter) firstAfter = performance.now();
    if (c.length % stream.format.frameBytes !== 0) badChunks++;
    parts[parts.length - 1].push(c);
  });
  stream.on('error', (err) => events.push(['error', err.code, err.message]));
  await new Promise((resolve) => stream.once('format', resolve));
  // The server moves the streams that play when the default changes: the
  // first pattern ends before, the others start after.
  await played({ seconds: 1, device: 'velora_sink' });
  await sleep(300);
  movedAt = performance.now();
  soundServer('set-default', 'other');
  await sleep(300);
  // Without following, the rest goes on the sink the stream stayed on.
  if (!follow) parts.push([]);
  // Starts elsewhere in the sequence, so that neither passes for the other.
  const playing = Promise.all([played({ seconds: 2, rate, channels, first: 12345, device: 'other' }),
    played({ seconds: 2, first: 23456, device: 'velora_sink' })]);
  // The rate the server gives the other sink while it plays to the stream.
  await sleep(500);
  const otherSinkRate = Number(soundServer('sink-rate', 'other'));
  await playing;
  await sleep(300);
  stream.stop();
  await new Promise((resolve) => stream.on('end', resolve));
  report({
    otherSinkRate,
    events,
    switches: stream.switches,
    formats,
    badChunks,
    frames: parts.map((p, i) => check(p, i > 0 && follow ? channels : 2)),
    gapMs: firstAfter ? firstAfter - movedAt : null,
  });
})();
