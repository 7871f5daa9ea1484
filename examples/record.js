#!/usr/bin/env node
// Records what the default playback device renders to a WAV file, with a
// progress line on stderr (`npx velora record` shows levels too).
//   node examples/record.js [--seconds N] [--out FILE] [--rate HZ]
// Stops after N seconds of audio (counted in frames), or N seconds and a half
// of waiting, or at Ctrl-C; the file is complete either way.
'use strict';
const fs = require('node:fs');
const { createCaptureStream, SPEAKERS } = require('..');

function option(name, fallback) {
  const i = process.argv.indexOf(`--${name}`);
  return i > 0 && i + 1 < process.argv.length ? process.argv[i + 1] : fallback;
}

// KSDATAFORMAT_SUBTYPE_PCM, as WAVE_FORMAT_EXTENSIBLE stores it.
const PCM_SUBFORMAT = Buffer.from('0100000000001000800000aa00389b71', 'hex');

// A plain PCM header for up to two channels (44 bytes); beyond, a
// WAVE_FORMAT_EXTENSIBLE one with the channel mask (68 bytes).
function wavHeader(dataBytes, { sampleRate, channels, channelMask }) {
  const extensible = channels > 2;
  const fmtBytes = extensible ? 40 : 16;
  const h = Buffer.alloc(28 + fmtBytes);
  h.write('RIFF', 0);
  h.writeUInt32LE(h.length - 8 + dataBytes, 4);
  h.write('WAVEfmt ', 8);
  h.writeUInt32LE(fmtBytes, 16);
  h.writeUInt16LE(extensible ? 0xfffe : 1, 20);
  h.writeUInt16LE(channels, 22);
  h.writeUInt32LE(sampleRate, 24);
  h.writeUInt32LE(sampleRate * channels * 2, 28);
  h.writeUInt16LE(channels * 2, 32);
  h.writeUInt16LE(16, 34);
  if (extensible) {
    h.writeUInt16LE(22, 36);
    h.writeUInt16LE(16, 38);
    h.writeUInt32LE(channelMask, 40);
    PCM_SUBFORMAT.copy(h, 44);
  }
  h.write('data', h.length - 8);
  h.writeUInt32LE(dataBytes, h.length - 4);
  return h;
}

// The capture's channel for each of the file's: a WAV file lists its
// channels in the order of the mask's bits, the platform may not (Linux 5.1
// comes as FL FR BL BR FC LFE). Null when no reordering is needed or known.
function wavOrder({ layout, channelMask }) {
  if (!channelMask) return null;
  const order = layout.map((name, i) => i).sort((a, b) => SPEAKERS[layout[a]] - SPEAKERS[layout[b]]);
  return order.every((from, to) => from === to) ? null : order;
}

function reorder(chunk, order) {
  const channels = order.length;
  const out = Buffer.alloc(chunk.length);
  for (let frame = 0; frame < chunk.length; frame += channels * 2)
    for (let c = 0; c < channels; c++) chunk.copy(out, frame + c * 2, frame + order[c] * 2, frame + order[c] * 2 + 2);
  return out;
}

const seconds = Number(option('seconds', '5'));
const out = option('out', 'capture.wav');
const rateOption = Number(option('rate', '0'));
if (!(seconds > 0)) {
  process.stderr.write('--seconds must be a positive number\n');
  process.exit(2);
}

const file = fs.openSync(out, 'w');
// The device's rate, or --rate, converted to.
const stream = createCaptureStream(rateOption ? { sampleRate: rateOption } : {});
let format = { channels: 2, sampleRate: rateOption || 48000, frameBytes: 4, channelMask: 3 };
let order = null;
let limit = Infinity;
let dataBytes = 0;
let lastDraw = 0;

stream.on('format', (f) => {
  format = f;
  order = wavOrder(f);
  limit = Math.round(seconds * f.sampleRate) * f.frameBytes;
  // Room for the header, written once the length is known.
  fs.writeSync(file, Buffer.alloc(wavHeader(0, f).length));
});

stream.on('data', (chunk) => {
  const part = chunk.length > limit - dataBytes ? chunk.subarray(0, limit - dataBytes) : chunk;
  fs.writeSync(file, order ? reorder(part, order) : part);
  dataBytes += part.length;
  const now = Date.now();
  if (now - lastDraw >= 100 || dataBytes >= limit) {
    lastDraw = now;
    const done = dataBytes / (format.sampleRate * format.frameBytes);
    process.stderr.write(`\r${done.toFixed(1).padStart(5)} / ${seconds} s`);
  }
  if (dataBytes >= limit) stream.stop();
});

const wallLimit = setTimeout(() => stream.stop(), seconds * 1000 + 500);
// Ctrl-C (or a kill) stops the capture, and the file is finished on 'end'.
for (const signal of ['SIGINT', 'SIGTERM']) process.once(signal, () => stream.stop());

function finish() {
  clearTimeout(wallLimit);
  const header = wavHeader(dataBytes, format);
  fs.writeSync(file, header, 0, header.length, 0);
  fs.closeSync(file);
  const frames = dataBytes / format.frameBytes;
  process.stderr.write(`\nWrote ${out}: ${frames} frames, ${(frames / format.sampleRate).toFixed(2)} s, ` +
    `${format.channels} channels, ${format.sampleRate} Hz.\n`);
}

stream.on('end', finish);
stream.on('error', (err) => {
  finish();
  process.stderr.write(`${err.message}\n`);
  process.exitCode = 1;
});
