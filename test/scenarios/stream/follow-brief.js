'use strict';
// A following stream while the default sink plays the pattern without a
// break, and a 32 kHz mono sink is made the default and unloaded at once,
// ROUNDS times. Reports each stretch of the stream under one announced
// format: its device and format, and what its chunks hold (to compare with
// what that device played: the pattern on the default sink, silence on the
// other); then the stream's device at the end and its errors. The
// sink is unloaded 0 to 150 ms after the server shows it as the default.
//   node follow-brief.js ROUNDS
const { execFile } = require('node:child_process');
const { velora, report, sleep, played, describeRun } = require('../stream-harness');
const { soundServerScript } = require('../../support');

const rounds = Number(process.argv[2]);
// Without blocking the loop, so that the stream sees each step as it comes.
const soundServer = (...args) => new Promise((resolve, reject) =>
  execFile('bash', [soundServerScript, ...args], (err) => (err ? reject(err) : resolve())));

(async () => {
  const stream = velora.createCaptureStream({ followDefault: true, objectMode: true });
  const parts = [];
  const errors = [];
  const start = (f) => parts.push({ format: f, chunks: [] });
  stream.on('format', start);
  stream.on('device', start);
  stream.on('data', (c) => parts[parts.length - 1].chunks.push(c));
  stream.on('error', (err) => errors.push([err.code, err.message]));
  await new Promise((resolve) => stream.once('format', resolve));
  const playing = played({ seconds: rounds + 1.5, device: 'velora_sink' });
  await sleep(300);
  for (let i = 0; i < rounds; i++) {
    await soundServer('add-sink', 'brief', '--rate', '32000', '--channels', '1');
    await soundServer('set-default', 'brief');
    await sleep(Math.round((150 * i) / Math.max(1, rounds - 1)));
    await soundServer('remove-sink', 'brief');
    await sleep(700);
  }
  await playing;
  await sleep(300);
  const device = stream.format.device.id;
  stream.stop();
  await new Promise((resolve) => stream.on('close', resolve));
  report({
    parts: parts.map(({ format: f, chunks }) => {
      return { device: f.device.id, sampleRate: f.sampleRate, channels: f.channels, ...describeRun(chunks, f.channels) };
    }),
    device,
    errors,
  });
})();
