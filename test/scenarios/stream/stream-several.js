'use strict';
// Three streams at once on a server of the test's own: on the default sink
// (48 kHz stereo), on the same sink by its id, and on a 44.1 kHz mono sink,
// while a player on each sink plays a pattern of its own. Then the mono sink
// is unloaded, and the default sink plays a third pattern. Reports for each
// stream the checks of its chunks against what its sink played (before and
// after the unloading), its frames that are not silent, and its errors.
//   node stream-several.js
const { velora, report, sleep, soundServer, played, checkTimeline } = require('../stream-harness');

const STEREO = { rate: 48000, channels: 2 };
const MONO = { rate: 44100, channels: 1 };

function recorded(options) {
  const stream = velora.createCaptureStream({ objectMode: true, ...options });
  const r = { stream, parts: [[]], errors: [], closed: new Promise((resolve) => stream.on('close', resolve)) };
  stream.on('data', (c) => r.parts[r.parts.length - 1].push(c));
  stream.on('error', (err) => r.errors.push([err.code, err.message]));
  r.up = new Promise((resolve) => stream.once('format', resolve));
  return r;
}

function nonSilent(parts, channels) {
  let frames = 0;
  for (const c of parts.flat()) for (let f = 0; f < c.frames; f++) if (c.pcm.readInt16LE(f * channels * 2) !== 0) frames++;
  return frames;
}

(async () => {
  soundServer('add-sink', 'mono', '--rate', String(MONO.rate), '--channels', String(MONO.channels));
  const streams = { default: recorded({}), byId: recorded({ device: 'velora_sink' }), mono: recorded({ device: 'mono' }) };
  await Promise.all(Object.values(streams).map((s) => s.up));
  await Promise.all([played({ seconds: 2, ...STEREO, device: 'velora_sink' }),
    played({ seconds: 2, ...MONO, first: 12345, device: 'mono' })]);
  await sleep(300);
  for (const s of Object.values(streams)) s.parts.push([]);
  soundServer('remove-sink', 'mono');
  await streams.mono.closed;
  await played({ seconds: 1, ...STEREO, first: 23456, device: 'velora_sink' });
  await sleep(300);
  streams.default.stream.stop();
  streams.byId.stream.stop();
  await Promise.all([streams.default.closed, streams.byId.closed]);
  const checks = (s, format, firsts) => s.parts.map((part, i) => checkTimeline(part, { ...format, first: firsts[i] }));
  report({
    default: { checks: checks(streams.default, STEREO, [0, 23456]), errors: streams.default.errors },
    byId: { checks: checks(streams.byId, STEREO, [0, 23456]), errors: streams.byId.errors },
    mono: { checks: checks(streams.mono, MONO, [12345]).slice(0, 1), nonSilent: nonSilent(streams.mono.parts, MONO.channels),
      errors: streams.mono.errors, format: streams.mono.stream.format && streams.mono.stream.format.device.id },
  });
})();
