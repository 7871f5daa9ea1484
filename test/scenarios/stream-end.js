'use strict';
// A stream that the program ends while the pattern plays, by case; at exit,
// reports the stream's events, the chunks that came after the end, and the
// packets the class delivered after the stream closed.
//   node stream-end.js stop | stop-in-data | destroy | destroy-error
//   node stream-end.js signal SIGNAL   reports "started", then runs until SIGNAL
const { velora, pattern, report, packets, runCase } = require('./stream-harness');

// Ends the stream half a second in, or from the fifth chunk's handler.
function endedBy({ after, inData }) {
  const events = [];
  let chunks = 0;
  let late = 0;
  let ended = false;
  const stream = velora.createCaptureStream();
  stream.on('data', () => {
    chunks++;
    if (ended) late++;
    if (inData && chunks === 5) {
      inData(stream);
      ended = true;
    }
  });
  for (const e of ['end', 'close']) stream.on(e, () => events.push(e));
  stream.on('error', (err) => events.push('error ' + err.message));
  const player = pattern.playPattern({ seconds: 1 });
  if (after) {
    setTimeout(() => {
      after(stream);
      ended = true;
    }, 500);
  }
  let seen = Infinity;
  stream.on('close', () => {
    seen = packets.length;
  });
  process.on('exit', () => {
    player.kill();
    report({ events, late, chunks: chunks > 0, running: stream.running, packetsAfter: packets.length - seen });
  });
}

runCase({
  stop: () => endedBy({ after: (stream) => stream.stop() }),
  'stop-in-data': () => endedBy({ inData: (stream) => stream.stop() }),
  destroy: () => endedBy({ after: (stream) => stream.destroy() }),
  'destroy-error': () => endedBy({ after: (stream) => stream.destroy(new Error('mine')) }),

  signal(name) {
    const stream = velora.createCaptureStream();
    const events = [];
    stream.on('data', () => {});
    for (const e of ['end', 'close', 'error']) stream.on(e, () => events.push(e));
    setTimeout(() => report('started'), 200);
    process.on('exit', () => report({ events, listeners: process.listenerCount(name) }));
  },
});
