#!/usr/bin/env node
// The gap a stream with followDefault leaves when the default playback
// device changes: a private sound server (VELORA_SOUND_SERVER picks
// PulseAudio or PipeWire) with two sinks, and the default moved between them
// BENCH_SWITCHES times (default 10), a second apart. Prints, per move, the
// time from the change (once pactl has made it) to the 'device' event and to
// the first chunk of the new device, and from the last chunk of the earlier
// device to that first chunk.
//   node bench/switch.js
'use strict';
const { execFileSync } = require('node:child_process');
const { performance } = require('node:perf_hooks');
const { startPrivateServer } = require('../test/support');

const switches = Number(process.env.BENCH_SWITCHES || 10);
const server = startPrivateServer();
Object.assign(process.env, server.env);
const velora = require('..');
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

function summary(values) {
  const sorted = [...values].sort((a, b) => a - b);
  const at = (q) => sorted[Math.min(sorted.length - 1, Math.floor(q * sorted.length))];
  return `median ${at(0.5).toFixed(1)} ms, max ${sorted[sorted.length - 1].toFixed(1)} ms`;
}

(async () => {
  server.script('add-sink', 'other');
  const stream = velora.createCaptureStream({ followDefault: true, handleSignals: false });
  let lastChunk = 0;
  // The move under way: its times, and what settles it.
  let move = null;
  stream.on('device', () => {
    if (move) move.event = performance.now();
  });
  stream.on('data', () => {
    const now = performance.now();
    if (move && move.event && !move.first) {
      move.first = now;
      move.done();
    }
    lastChunk = now;
  });
  await new Promise((resolve) => stream.once('format', resolve));
  await sleep(500);
  const rows = [];
  for (let i = 0; i < switches; i++) {
    const settled = new Promise((resolve) => (move = { done: resolve }));
    execFileSync('pactl', ['set-default-sink', i % 2 === 0 ? 'other' : 'velora_sink'], { env: process.env });
    move.changed = performance.now();
    move.lastOld = lastChunk;
    await settled;
    rows.push({ event: move.event - move.changed, first: move.first - move.changed, gap: move.first - move.lastOld });
    move = null;
    await sleep(1000);
  }
  stream.destroy();
  server.stop();
  const kind = process.env.VELORA_SOUND_SERVER || 'pulseaudio';
  console.log(`${kind}, ${rows.length} moves of the default device:`);
  console.log(`  change -> 'device' event:        ${summary(rows.map((r) => r.event))}`);
  console.log(`  change -> first chunk of new:    ${summary(rows.map((r) => r.first))}`);
  console.log(`  last chunk of old -> first of new: ${summary(rows.map((r) => r.gap))}`);
})();
