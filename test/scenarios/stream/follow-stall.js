'use strict';
// A following stream while the default moves between two sinks, and each
// time, DELAY ms after pactl has made the change (0 to 45 ms over the
// rounds), the server is stopped (SIGSTOP) for 1.5 s and then resumed.
// Reports per round the delay, whether the stream had moved before the
// stop, and how long after the resume it was on the new default (null when
// it was not within 5 s); then its errors.
//   node follow-stall.js ROUNDS
const { execFile } = require('node:child_process');
const { performance } = require('node:perf_hooks');
const { velora, report, sleep, soundServer } = require('../stream-harness');

const rounds = Number(process.argv[2]);
const setDefault = (name) => new Promise((resolve, reject) =>
  execFile('pactl', ['set-default-sink', name], (err) => (err ? reject(err) : resolve())));

(async () => {
  soundServer('add-sink', 'other');
  const pid = Number(soundServer('pid').trim());
  // A watchdog that outlasts the stops: this is about where the stream is after one.
  const stream = velora.createCaptureStream({ followDefault: true, watchdogMs: 5000 });
  const errors = [];
  stream.on('data', () => {});
  stream.on('error', (err) => errors.push([err.code, err.message]));
  await new Promise((resolve) => stream.once('format', resolve));
  const results = [];
  for (let i = 0; i < rounds && !stream.destroyed; i++) {
    const target = stream.format.device.id === 'other' ? 'velora_sink' : 'other';
    const delay = Math.round((45 * i) / Math.max(1, rounds - 1));
    await setDefault(target);
    await sleep(delay);
    process.kill(pid, 'SIGSTOP');
    const before = stream.format.device.id === target;
    await sleep(1500);
    process.kill(pid, 'SIGCONT');
    const resumed = performance.now();
    while (stream.format.device.id !== target && performance.now() - resumed < 5000 && !stream.destroyed) await sleep(5);
    const afterMs = stream.format.device.id === target ? Math.round(performance.now() - resumed) : null;
    results.push({ delay, before, afterMs });
    // The server shows the change before the next round.
    soundServer('set-default', target);
    await sleep(300);
  }
  stream.destroy();
  report({ results, errors });
})();
