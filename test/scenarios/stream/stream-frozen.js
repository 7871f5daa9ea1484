'use strict';
// The whole process frozen (SIGSTOP, as a debugger or a paused machine
// would) for FROZEN_MS while a stream (object mode) runs and the pattern
// plays: the capture thread cannot read either, so what the sound server
// holds for the stream overflows. Reports the drops and the check of the
// chunks against the pattern by their positions.
//   node stream-frozen.js SECONDS FROZEN_MS RATE CHANNELS
const { spawn } = require('node:child_process');
const { velora, report, sleep, played, checkTimeline } = require('../stream-harness');

const [seconds, frozenMs, rate, channels] = process.argv.slice(2).map(Number);
const stream = velora.createCaptureStream({ objectMode: true, watchdogMs: 300 });
const chunks = [];
const drops = [];
const errors = [];
stream.on('data', (c) => chunks.push(c));
stream.on('drop', (d) => drops.push(d));
stream.on('error', (err) => errors.push([err.code, err.message]));
stream.on('end', () => {
  report({ drops: drops.map((d) => [d.reason, d.frames, d.position]), errors,
    check: checkTimeline(chunks, { channels, rate, first: 0, drops, tolerance: rate / 20 }),
    played: Math.round(seconds * rate) });
});
stream.once('format', async () => {
  const playing = played({ seconds, rate, channels });
  await sleep(1000);
  spawn('sh', ['-c', `kill -STOP ${process.pid}; sleep ${frozenMs / 1000}; kill -CONT ${process.pid}`], { stdio: 'ignore' });
  await playing;
  await sleep(300);
  stream.stop();
});
