'use strict';
// A stream of a 64 KiB high-water mark that nobody reads for a second while
// the pattern plays, then is read to its end. Reports its drops, whether its
// counts agree, whether the chunks are the packets not dropped, and how much
// it held at the most.
//   node stream-overflow.js drop | buffer
const { velora, pattern, report, packets, nonEmpty } = require('./stream-harness');

const overflow = process.argv[2];
const highWaterMark = 64 * 1024;
const stream = velora.createCaptureStream({ highWaterMark, overflow });
const dropped = new Set();
let dropEvents = 0;
let dropBytes = 0;
let maxHeld = 0;
stream.on('drop', (info) => {
  dropEvents++;
  dropBytes += info.bytes;
  dropped.add(packets[packets.length - 1]);
  if (info.packets !== dropEvents || info.totalBytes !== dropBytes) report('bad drop counts');
});
const player = pattern.playPattern({ seconds: 2 });
const watch = setInterval(() => {
  maxHeld = Math.max(maxHeld, stream.readableLength);
}, 5);
setTimeout(() => {
  clearInterval(watch);
  const chunks = [];
  stream.on('data', (c) => chunks.push(c));
  stream.on('end', () => {
    const kept = nonEmpty().filter((p) => !dropped.has(p));
    report({ dropEvents, counted: stream.dropped.packets === dropEvents && stream.dropped.bytes === dropBytes,
      same: kept.length === chunks.length && kept.every((p, i) => p === chunks[i]),
      bounded: maxHeld < highWaterMark + 32768, over: maxHeld > highWaterMark });
  });
  player.on('exit', () => stream.stop());
}, 1000);
