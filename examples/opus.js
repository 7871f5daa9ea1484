#!/usr/bin/env node
// Encodes what the default playback device renders as Opus, 20 ms a packet,
// and decodes the packets again: a codec of fixed frames takes exactly 960
// frames at 48 kHz, which framesPerChunk with padChunks gives even for the
// last chunk and for one cut short before a hole.
//   npm install opusscript
//   node examples/opus.js [--seconds N] [--out FILE]
// Writes the decoded audio to FILE (raw s16le, 48 kHz stereo) and the
// packets' count and size to stderr.
'use strict';
const fs = require('node:fs');
const OpusScript = require('opusscript');
const { createCaptureStream } = require('..');

function option(name, fallback) {
  const i = process.argv.indexOf(`--${name}`);
  return i > 0 && i + 1 < process.argv.length ? process.argv[i + 1] : fallback;
}

const RATE = 48000;
const CHANNELS = 2;
const FRAMES = 960;
const seconds = Number(option('seconds', '5'));
const out = fs.openSync(option('out', 'decoded.raw'), 'w');

const encoder = new OpusScript(RATE, CHANNELS, OpusScript.Application.AUDIO);
const decoder = new OpusScript(RATE, CHANNELS, OpusScript.Application.AUDIO);
const stream = createCaptureStream({ sampleRate: RATE, channels: CHANNELS, framesPerChunk: FRAMES, padChunks: true,
  objectMode: true });
for (const signal of ['SIGINT', 'SIGTERM']) process.once(signal, () => stream.stop());
const wallLimit = setTimeout(() => stream.stop(), seconds * 1000 + 500);

let packets = 0;
let packetBytes = 0;
let frames = 0;
stream.on('data', ({ pcm, position, padding }) => {
  const packet = encoder.encode(pcm, FRAMES);
  packets++;
  packetBytes += packet.length;
  fs.writeSync(out, decoder.decode(packet));
  frames = position + FRAMES - padding;
  if (frames >= seconds * RATE) stream.stop();
});
// A hole in the capture: the packets on either side of it are whole.
stream.on('drop', (d) => process.stderr.write(`lost ${d.frames} frames at ${d.position}\n`));

function finish() {
  clearTimeout(wallLimit);
  fs.closeSync(out);
  encoder.delete();
  decoder.delete();
  process.stderr.write(`${packets} packets, ${packetBytes} bytes, ${(frames / RATE).toFixed(2)} s\n`);
}
stream.on('end', finish);
stream.on('error', (err) => {
  finish();
  process.stderr.write(`${err.message}\n`);
  process.exitCode = 1;
});
