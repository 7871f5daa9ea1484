'use strict';
// What the stream's watchdog makes of a run, by case:
//   node stream-watchdog.js blocked       the script thread blocks for 1.2 s while
//                                         the pattern plays: the run must go on
//   node stream-watchdog.js server-gone   the server goes away 400 ms in (a server
//                                         of the test's own)
//   node stream-watchdog.js no-server     there is no server at all
// The last two report at exit the stream's errors, with how long after the
// server went each came, and whether any chunk arrived.
const { performance } = require('node:perf_hooks');
const { velora, pattern, report, sleep, busy, soundServer, runCase } = require('./stream-harness');

function endsOnItsOwn(serverGoes) {
  let gone = performance.now();
  let chunks = 0;
  const events = [];
  const stream = velora.createCaptureStream({ watchdogMs: 500 });
  stream.on('data', () => chunks++);
  stream.on('error', (err) => events.push([err.code, err.message, Math.round(performance.now() - gone)]));
  stream.on('close', () => events.push(['close']));
  if (serverGoes) {
    setTimeout(() => {
      soundServer('stop');
      gone = performance.now();
    }, 400);
    pattern.playPattern({ seconds: 1 });
  }
  process.on('exit', () => report({ events, chunks: chunks > 0, running: stream.running }));
}

runCase({
  async blocked() {
    const stream = velora.createCaptureStream({ watchdogMs: 300 });
    let errors = 0;
    let chunks = 0;
    stream.on('error', () => errors++);
    stream.on('data', () => chunks++);
    pattern.playPattern({ seconds: 2.5 });
    await sleep(200);
    busy(1200);
    const before = chunks;
    await sleep(500);
    report({ errors, running: stream.running, moving: chunks > before });
    stream.stop();
  },
  'server-gone': () => endsOnItsOwn(true),
  'no-server': () => endsOnItsOwn(false),
});
