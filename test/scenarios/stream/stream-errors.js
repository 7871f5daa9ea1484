'use strict';
// A stream whose run cannot start or ends on its own, by case; reports at
// exit its events (an error as [code, message]), whether chunks came, and
// how long after the fault the error came.
//   node stream-errors.js unknown-device   a device id no sink has
//   node stream-errors.js no-server        no sound server at all
//   node stream-errors.js server-gone      the server stops 400 ms in
//   node stream-errors.js server-stalled   the server is stopped (SIGSTOP) 400 ms in, for 2.5 s
//   node stream-errors.js sink-gone        the default sink is unloaded 400 ms in
//   node stream-errors.js device-gone      the sink named by `device` is unloaded 400 ms in
// The last three need a server of the test's own.
const { performance } = require('node:perf_hooks');
const { velora, report, soundServer, runCase } = require('../stream-harness');

function watch(options, fault) {
  let faultAt = performance.now();
  let chunks = 0;
  const events = [];
  const stream = velora.createCaptureStream({ watchdogMs: 500, ...options });
  stream.on('format', (f) => events.push(['format', f.device.id]));
  stream.on('data', () => chunks++);
  stream.on('error', (err) => events.push([err.code, err.message, Math.round(performance.now() - faultAt)]));
  stream.on('close', () => events.push(['close']));
  if (fault) {
    stream.once('format', () => setTimeout(() => {
      fault();
      faultAt = performance.now();
    }, 400));
  }
  process.on('exit', () => report({ events, chunks: chunks > 0, running: stream.running }));
}

runCase({
  'unknown-device': () => watch({ device: 'no_such_sink' }),
  'no-server': () => watch({}),
  'server-gone': () => watch({}, () => soundServer('stop')),
  'server-stalled': () => {
    const pid = Number(soundServer('pid').trim());
    watch({}, () => {
      process.kill(pid, 'SIGSTOP');
      setTimeout(() => process.kill(pid, 'SIGCONT'), 2500);
    });
  },
  'sink-gone': () => {
    soundServer('add-sink', 'spare');
    watch({}, () => soundServer('remove-sink', 'velora_sink'));
  },
  'device-gone': () => {
    soundServer('add-sink', 'other');
    watch({ device: 'other' }, () => soundServer('remove-sink', 'other'));
  },
});
