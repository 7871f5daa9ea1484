#!/usr/bin/env node
// Records what the default playback device renders to a WAV file, with a
// progress line and a live level meter per channel.
//   node examples/record.js [--seconds N] [--out FILE] [--rate HZ]
// Stops after N seconds of audio, or N seconds and a half of waiting (an idle
// device may deliver nothing), or at Ctrl-C; the file is complete either way.
'use strict';
const fs = require('node:fs');
const { createCaptureStream } = require('..');
const { peaks, bar } = require('./meter');

function option(name, fallback) {
  const i = process.argv.indexOf(`--${name}`);
  return i > 0 && i + 1 < process.argv.length ? process.argv[i + 1] : fallback;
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

const seconds = Number(option('seconds', '5'));
const out = option('out', 'capture.wav');
const rateOption = Number(option('rate', '0'));
if (!(seconds > 0)) {
  process.stderr.write('--seconds must be a positive number\n');
  process.exit(2);
}

const file = fs.openSync(out, 'w');
fs.writeSync(file, Buffer.alloc(44));
// The rate comes from the sound server (pactl) unless --rate gives it.
const stream = createCaptureStream(rateOption ? { sampleRate: rateOption } : {});
let format = { channels: 2, sampleRate: rateOption || 48000, frameBytes: 4 };
let limit = Infinity;
let dataBytes = 0;
let held = [];
let lastDraw = 0;

stream.on('format', (f) => {
  format = f;
  limit = Math.round(seconds * f.sampleRate) * f.frameBytes;
  held = new Array(f.channels).fill(0);
});

stream.on('data', (chunk) => {
  const part = chunk.length > limit - dataBytes ? chunk.subarray(0, limit - dataBytes) : chunk;
  fs.writeSync(file, part);
  dataBytes += part.length;
  peaks(part, format.channels, held);
  const now = Date.now();
  if (now - lastDraw >= 100 || dataBytes >= limit) {
    lastDraw = now;
    const done = dataBytes / (format.sampleRate * format.frameBytes);
    const levels = held.map((p, c) => `ch${c + 1} ${bar(p)}`).join('  ');
    process.stdout.write(`\r${done.toFixed(1).padStart(5)} / ${seconds} s  ${levels}   `);
    held = held.map(() => 0);
  }
  if (dataBytes >= limit) stream.stop();
});

const wallLimit = setTimeout(() => stream.stop(), seconds * 1000 + 500);

function finish() {
  clearTimeout(wallLimit);
  fs.writeSync(file, wavHeader(dataBytes, format.sampleRate, format.channels), 0, 44, 0);
  fs.closeSync(file);
  const frames = dataBytes / format.frameBytes;
  const assumed = format.rateSource === 'fallback' ? ' (rate assumed)' : '';
  process.stdout.write(`\nWrote ${out}: ${(frames / format.sampleRate).toFixed(2)} s, ` +
    `${format.channels} channels, ${format.sampleRate} Hz${assumed}.\n`);
}

stream.on('end', finish);
stream.on('error', (err) => {
  finish();
  process.stderr.write(`${err.message}\n`);
  process.exitCode = 1;
});
