'use strict';
// Four streams of one latencyHint on one played pattern, each read its own
// way: 'data' events, read() on 'readable', for await, and pipe() into a
// writer that takes its time. Reports for each how its chunks hold the
// pattern, how many it got, the most any one held (in frames), what it
// dropped, and whether it ended.
//   node stream-readers.js LATENCY_HINT_JSON SECONDS
const { Writable } = require('node:stream');
const { velora, report, sleep, played, describeRun, joined } = require('../stream-harness');

const latencyHint = JSON.parse(process.argv[2]);
const seconds = Number(process.argv[3]);
const ways = {
  data: (s, out) => s.on('data', (c) => out.push(c)),
  read: (s, out) => s.on('readable', () => {
    for (let c = s.read(); c !== null; c = s.read()) out.push(c);
  }),
  iterate: async (s, out) => {
    for await (const c of s) out.push(c);
  },
  pipe: (s, out) => s.pipe(new Writable({
    write(c, encoding, done) {
      out.push(c);
      setTimeout(done, 1);
    },
  })),
};

(async () => {
  const runs = Object.entries(ways).map(([name, read]) => {
    const stream = velora.createCaptureStream({ latencyHint, handleSignals: false });
    const chunks = [];
    read(stream, chunks);
    return { name, stream, chunks, closed: new Promise((resolve) => stream.on('close', resolve)),
      up: new Promise((resolve) => stream.once('format', resolve)) };
  });
  await Promise.all(runs.map((r) => r.up));
  await sleep(200);
  await played({ seconds });
  await sleep(400);
  for (const r of runs) r.stream.stop();
  await Promise.all(runs.map((r) => r.closed));
  const frameBytes = 4;
  report(Object.fromEntries(runs.map(({ name, stream, chunks }) => {
    const pcm = joined(chunks);
    return [name, { run: describeRun([{ pcm, frames: pcm.length / frameBytes, position: 0 }], 2), chunks: chunks.length,
      largest: Math.max(...chunks.map((c) => c.length / frameBytes)), dropped: stream.dropped, ended: stream.readableEnded }];
  })));
})();
