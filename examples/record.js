#!/usr/bin/env node
// Records what the default playback device renders to a WAV file, with a
// progress line and a live level meter per channel.
//   node examples/record.js [--seconds N] [--out FILE] [--rate HZ]
'use strict';
const fs = require('node:fs');
const { execFileSync } = require('node:child_process');
const { Velora } = require('..');

function option(name, fallback) {
  const i = process.argv.indexOf(`--${name}`);
  return i > 0 && i + 1 < process.argv.length ? process.argv[i + 1] : fallback;
}

// The module reports bytes per frame, not the rate: ask the server for the
// default sink's rate where pactl is at hand, else take --rate or 48000.
function sinkRate() {
  if (option('rate')) return Number(option('rate'));
  try {
    const sink = execFileSync('pactl', ['get-default-sink'], { encoding: 'utf8' }).trim();
    const list = execFileSync('pactl', ['list', 'sinks'], { encoding: 'utf8' });
    const section = list.split(/\n(?=Sink #)/).find((s) => s.includes(`Name: ${sink}\n`));
    const match = section && section.match(/Sample Specification: \S+ \d+ch (\d+)Hz/);
    if (match) return Number(match[1]);
  } catch {}
  return 48000;
}

function wavHeader(dataBytes, rate, channels) {
  const h = Buffer.alloc(44);
  h.write('RIFF', 0);
  h.writeUInt32LE(36 + dataBytes, 4);
  h.write('WAVEfmt ', 8);
  h.writeUInt32LE(16, 16);
  h.writeUInt16LE(1, 20);
  h.writeUInt16LE(channels, 22);
  h.writeUInt32LE(rate, 24);
  h.writeUInt32LE(rate * channels * 2, 28);
  h.writeUInt16LE(channels * 2, 32);
  h.writeUInt16LE(16, 34);
  h.write('data', 36);
  h.writeUInt32LE(dataBytes, 40);
  return h;
}

function meter(peak) {
  const db = peak > 0 ? 20 * Math.log10(peak / 32768) : -Infinity;
  const width = 20;
  const filled = Math.max(0, Math.min(width, Math.round(((db + 60) / 60) * width)));
  return `[${'#'.repeat(filled)}${' '.repeat(width - filled)}] ${Number.isFinite(db) ? db.toFixed(0).padStart(4) : '-inf'} dB`;
}

const seconds = Number(option('seconds', '5'));
const out = option('out', 'capture.wav');
const rate = sinkRate();
const file = fs.openSync(out, 'w');
fs.writeSync(file, Buffer.alloc(44));

let dataBytes = 0;
let channels = 0;
let peaks = [];
let lastDraw = 0;
const capture = new Velora();
capture.registerCapture((err, frameBytes, buffer) => {
  channels = frameBytes / 2;
  if (peaks.length !== channels) peaks = new Array(channels).fill(0);
  for (let i = 0; i + 1 < buffer.length; i += 2) {
    const c = (i / 2) % channels;
    const v = Math.abs(buffer.readInt16LE(i));
    if (v > peaks[c]) peaks[c] = v;
  }
  if (buffer.length) fs.writeSync(file, buffer);
  dataBytes += buffer.length;
  const now = Date.now();
  if (now - lastDraw >= 100) {
    lastDraw = now;
    const done = dataBytes / (rate * frameBytes);
    const levels = peaks.map((p, c) => `ch${c + 1} ${meter(p)}`).join('  ');
    process.stdout.write(`\r${done.toFixed(1).padStart(5)} / ${seconds} s  ${levels}   `);
    peaks = peaks.map(() => 0);
  }
});
capture.startCapture();
setTimeout(() => {
  capture.stopCapture();
  fs.writeSync(file, wavHeader(dataBytes, rate, channels || 2), 0, 44, 0);
  fs.closeSync(file);
  const frames = channels ? dataBytes / (channels * 2) : 0;
  process.stdout.write(`\nWrote ${out}: ${(frames / rate).toFixed(2)} s, ${channels || 2} channels, ${rate} Hz.\n`);
}, seconds * 1000);
