'use strict';
// The sound server stopped (SIGSTOP) for STALL_MS while a stream (object
// mode, SAMPLE_FORMAT) runs and a counter pattern plays with LATENCY_MS of
// audio buffered ahead, then resumed. Reports the drops and what the
// chunks hold: each jump of the counter between pattern frames (the
// frames of the pattern that were not heard, and where), silent frames
// inside the pattern, frames of neither, and the errors; and by how much
// the stream's positions fell behind the clock from the second before the
// stop to the last second of the run (the earliest arrivals of each).
//   node stream-server-stall.js SECONDS STALL_MS RATE CHANNELS SAMPLE_FORMAT LATENCY_MS
const { velora, report, sleep, pattern, soundServer } = require('../stream-harness');

const [seconds, stallMs, rate, channels] = process.argv.slice(2, 6).map(Number);
const [sampleFormat, latencyMs] = [process.argv[6], Number(process.argv[7])];
const serverPid = Number(soundServer('pid').trim());
// Watched by the test's own limit, not the stream's: nothing comes while the
// server is stopped.
const stream = velora.createCaptureStream({ objectMode: true, sampleFormat, watchdogMs: stallMs + 10000 });
const drops = [];
const errors = [];
const result = { skips: [], innerSilence: 0, garbled: 0, patternFrames: 0 };
let last = null;
let silentRun = 0;
const arrivals = [];
const now = () => Number(process.hrtime.bigint()) / 1e6;
let stoppedAt = Infinity;
stream.on('data', ({ pcm, frames, position }) => {
  arrivals.push([now(), position + frames]);
  const bytes = sampleFormat === 'f32' ? 4 : 2;
  const read = sampleFormat === 'f32' ? (at) => Math.round(pcm.readFloatLE(at) * 32768) : (at) => pcm.readInt16LE(at);
  for (let f = 0; f < frames; f++) {
    const samples = [];
    for (let c = 0; c < channels; c++) samples.push(read((f * channels + c) * bytes));
    const n = pattern.counterIndex(samples);
    if (n === null) {
      result.garbled++;
    } else if (n === -1) {
      if (last) silentRun++;
    } else {
      if (last && n !== last.n + 1) result.skips.push({ position: position + f, frames: n - last.n - 1 });
      result.innerSilence += silentRun;
      silentRun = 0;
      result.patternFrames++;
      last = { n };
    }
  }
});
stream.on('drop', (d) => drops.push([d.reason, d.frames, d.position]));
stream.on('error', (err) => errors.push([err.code, err.message]));
// The least lag behind the clock, in frames, of the chunks that came in
// [from, to) ms.
const lag = (from, to) => Math.min(...arrivals.filter(([at]) => at >= from && at < to).map(([at, end]) => (at * rate) / 1000 - end));
stream.on('end', () => {
  const last = arrivals[arrivals.length - 1][0];
  const behindMs = ((lag(last - 1000, Infinity) - lag(stoppedAt - 1000, stoppedAt)) * 1000) / rate;
  report({ drops, errors, ...result, behindMs, played: Math.round(seconds * rate) });
});
stream.once('format', async () => {
  const player = pattern.playFrames(pattern.counterFrames(0, Math.round(seconds * rate), channels),
    { rate, channels, channelMap: channels === 6 ? 'surround-51' : undefined, latencyMsec: latencyMs });
  const playing = new Promise((resolve) => player.on('exit', resolve));
  await sleep(1500);
  stoppedAt = now();
  process.kill(serverPid, 'SIGSTOP');
  await sleep(stallMs);
  process.kill(serverPid, 'SIGCONT');
  await playing;
  await sleep(1300);
  stream.stop();
});
