'use strict';
// The script thread blocked for BLOCK_MS while a stream (object mode) runs
// and the pattern plays: longer than the native queue holds at this format,
// so audio is lost before it reaches the stream. Reports the drops, with
// the frames the reader had seen when each came, the check of the chunks
// against the pattern by their positions, the stream's totals and its largest
// chunk.
//   node stream-overrun.js SECONDS BLOCK_MS RATE CHANNELS
const { velora, report, sleep, busy, played, checkTimeline } = require('../stream-harness');

const [seconds, blockMs, rate, channels] = process.argv.slice(2).map(Number);
const stream = velora.createCaptureStream({ objectMode: true, watchdogMs: 300 });
const chunks = [];
const drops = [];
const errors = [];
let seen = 0;
stream.on('data', (c) => {
  chunks.push(c);
  seen += c.frames;
});
stream.on('drop', (d) => drops.push({ ...d, seen }));
stream.on('error', (err) => errors.push([err.code, err.message]));
stream.on('end', () => {
  report({ drops, errors, check: checkTimeline(chunks, { channels, rate, first: 0, drops }), dropped: stream.dropped,
    delivered: stream.delivered, seen, played: Math.round(seconds * rate),
    largest: Math.max(...chunks.map((c) => c.pcm.length)) });
});
stream.once('format', async () => {
  const playing = played({ seconds, rate, channels });
  await sleep(500);
  busy(blockMs);
  await playing;
  await sleep(300);
  stream.stop();
});
