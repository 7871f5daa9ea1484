'use strict';
// Many streams and queries started in one tick on one server: streams of
// the default sink's format, and as many of other rates, 32 listDevices()
// and 32 defaultFormat(). Once all are up, another program connects to the
// server, and a pattern plays. Reports each group's errors, how many streams
// came up, whether the other program got in, and each default-format
// stream's check against the pattern.
//   node stream-many.js COUNT
const { execFile } = require('node:child_process');
const { velora, report, played, checkTimeline } = require('../stream-harness');

const count = Number(process.argv[2]);
// Rates the server converts to, a handful of captures of their own.
const RATES = [8000, 16000, 22050, 32000];

function open(options) {
  const stream = velora.createCaptureStream({ objectMode: true, ...options });
  const s = { stream, chunks: [], drops: [], errors: [] };
  stream.on('data', (c) => s.chunks.push(c));
  stream.on('drop', (d) => s.drops.push(d));
  stream.on('error', (err) => s.errors.push(`${err.code}: ${err.message}`));
  s.up = new Promise((resolve) => {
    stream.once('format', () => resolve(true));
    stream.once('close', () => resolve(false));
  });
  return s;
}

const otherProgram = () => new Promise((resolve) => execFile('pactl', ['info'], { timeout: 5000 }, (err) => resolve(!err)));

(async () => {
  const streams = Array.from({ length: count }, () => open({}));
  const converted = RATES.map((sampleRate) => open({ sampleRate }));
  const lists = Array.from({ length: 32 }, () => velora.listDevices().then(() => null, (err) => err.message));
  const formats = Array.from({ length: 32 }, () => velora.defaultFormat().then((f) => (f.source === 'device' ? null : f.reason)));
  const up = await Promise.all([...streams, ...converted].map((s) => s.up));
  const otherGotIn = await otherProgram();
  await played({ seconds: 1, rate: 48000, channels: 2 });
  await new Promise((resolve) => setTimeout(resolve, 300));
  for (const s of [...streams, ...converted]) s.stream.destroy();
  const faults = (list) => list.filter((x) => x !== null);
  report({
    up: up.filter(Boolean).length,
    streamErrors: [...streams, ...converted].flatMap((s) => s.errors),
    listErrors: faults(await Promise.all(lists)),
    formatFallbacks: faults(await Promise.all(formats)),
    otherGotIn,
    checks: streams.map((s) => {
      const c = checkTimeline(s.chunks, { channels: 2, rate: 48000, drops: s.drops });
      return [c.error, c.patternFrames];
    }),
  });
})();
