'use strict';
// A stream that the program ends while the pattern plays, by case; at exit,
// reports the stream's events, whether chunks came, the chunks that came
// after the end was asked for and after 'close', and whether it runs.
//   node stream-end.js stop | stop-in-data | destroy | destroy-error
//   node stream-end.js signal SIGNAL   reports "started", then runs until SIGNAL
const { velora, pattern, report, runCase } = require('../stream-harness');

// Ends the stream half a second in, or from the fifth chunk's handler.
function endedBy({ after, inData }) {
  const events = [];
  let chunks = 0;
  let late = 0;
  let afterClose = 0;
  let ended = false;
  let closed = false;
  const stream = velora.createCaptureStream();
  stream.on('data', () => {
    chunks++;
    if (ended) late++;
    if (closed) afterClose++;
    if (inData && chunks === 5) {
      inData(stream);
      ended = true;
    }
  });
  for (const e of ['end', 'close']) stream.on(e, () => events.push(e));
  stream.on('close', () => (closed = true));
  stream.on('error', (err) => events.push('error ' + err.message));
  const player = pattern.playPattern({ seconds: 1 });
  if (after) {
    setTimeout(() => {
      after(stream);
      ended = true;
    }, 500);
  }
  process.on('exit', () => {
    player.kill();
    report({ events, chunks: chunks > 0, late, afterClose, running: stream.running });
  });
}

runCase({
  stop: () => endedBy({ after: (stream) => stream.stop() }),
  'stop-in-data': () => endedBy({ inData: (stream) => stream.stop() }),
  destroy: () => endedBy({ after: (stream) => stream.destroy() }),
  'destroy-error': () => endedBy({ after: (stream) => stream.destroy(new Error('mine')) }),

  signal(name) {
    const stream = velora.createCaptureStream({ handleSignals: true });
    const events = [];
    stream.on('data', () => {});
    for (const e of ['end', 'close', 'error']) stream.on(e, () => events.push(e));
    stream.once('format', () => setTimeout(() => report('started'), 100));
    process.on('exit', () => report({ events, listeners: process.listenerCount(name) }));
  },
});
