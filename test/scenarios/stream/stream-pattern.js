'use strict';
// A stream with the options given records the pattern played at RATE in
// CHANNELS, and reports its events, the chunks' sizes, what they hold as
// describeRun() tells it (Buffer chunks taken as one unbroken run), its
// format and the format the package looks up afterwards.
//   node stream-pattern.js OPTIONS_JSON SECONDS RATE CHANNELS
const { velora, report, sleep, played, describeRun, joined } = require('../stream-harness');

const options = JSON.parse(process.argv[2]);
const [seconds, rate, channels] = process.argv.slice(3).map(Number);
const stream = velora.createCaptureStream(options);
const events = [];
const chunks = [];
stream.on('format', (f) => events.push(['format', chunks.length]));
stream.on('drop', (d) => events.push(['drop', d]));
stream.on('error', (err) => events.push(['error', err.code, err.message]));
// In object mode: how long before its delivery each chunk's last frame was
// captured, by its time, at the least and the most; and whether a time ever
// went back.
const age = { leastMs: Infinity, mostMs: -Infinity, backwards: 0 };
let lastTime = null;
stream.on('data', (c) => {
  chunks.push(c);
  if (!options.objectMode) return;
  const ms = Number(process.hrtime.bigint() - c.time) / 1e6 - (c.frames * 1000) / rate;
  age.leastMs = Math.min(age.leastMs, ms);
  age.mostMs = Math.max(age.mostMs, ms);
  if (lastTime !== null && c.time < lastTime) age.backwards++;
  lastTime = c.time;
});
stream.on('end', () => {
  const sizes = chunks.map((c) => (Buffer.isBuffer(c) ? c.length : c.pcm.length));
  const frameBytes = channels * 2;
  report({
    events,
    run: describeRun(options.objectMode ? chunks : [{ pcm: joined(chunks), frames: joined(chunks).length / frameBytes,
      position: 0 }], channels),
    chunks: chunks.length,
    wholeFrames: sizes.every((n) => n > 0 && n % frameBytes === 0),
    // The sizes of all chunks but the last, and the last one's.
    sizes: [...new Set(sizes.slice(0, -1))].sort((a, b) => a - b).slice(0, 5),
    lastSize: sizes[sizes.length - 1],
    // Where the chunks start in their memory, modulo 16: what a typed
    // array over a chunk may rely on.
    alignments: [...new Set(chunks.map((c) => (Buffer.isBuffer(c) ? c : c.pcm).byteOffset % 16))].sort((a, b) => a - b),
    format: stream.format,
    age,
    running: stream.running,
    lookup: velora.defaultFormatSync(),
  });
});
stream.once('format', async () => {
  await played({ seconds, rate, channels });
  await sleep(300);
  stream.stop();
});
