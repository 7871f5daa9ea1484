'use strict';
// A stream records the pattern played at RATE in CHANNELS, and reports its
// events, what arrived, whether its chunks are the non-empty packets
// themselves, and the format the package looks up afterwards.
//   node stream-pattern.js SECONDS RATE CHANNELS
const { velora, report, sleep, played, packets, nonEmpty, patternIn } = require('./stream-harness');

const [seconds, rate, channels] = process.argv.slice(2).map(Number);
const chunks = [];
const events = [];
let wrongSize = 0;
const stream = velora.createCaptureStream();
stream.on('format', (f) => events.push(['format', f, chunks.length]));
stream.on('data', (c) => {
  if (c.length % (channels * 2) !== 0) wrongSize++;
  chunks.push(c);
});
stream.on('drop', () => events.push(['drop']));
stream.on('end', () => {
  const sent = nonEmpty();
  const { frames, error } = patternIn(Buffer.concat(chunks), channels);
  const same = chunks.length === sent.length && chunks.every((c, i) => c === sent[i]);
  report({ frames, error, events, wrongSize, same, chunks: chunks.length, empties: packets.length - sent.length,
    running: stream.running, lookup: velora.defaultFormatSync() });
});
played({ seconds, rate, channels }).then(() => sleep(400)).then(() => stream.stop());
