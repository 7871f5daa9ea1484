#!/usr/bin/env node
// Feeds raw PCM of what the default playback device renders to the standard
// input of a program that this script starts itself:
//   node examples/pipe.js [--seconds N] [--rate HZ] -- PROGRAM [ARG...]
// In the arguments, {rate} and {channels} become the capture's values:
//   node examples/pipe.js -- sox -t raw -r {rate} -e signed -b 16 -c {channels} - out.flac
// --seconds N stops after N seconds of audio, counted in frames. (A stream
// writes nothing to stdout, so `stream.pipe(process.stdout)` would do too.)
'use strict';
const { spawn } = require('node:child_process');
const { createCaptureStream } = require('..');

const argv = process.argv.slice(2);
const split = argv.indexOf('--');
const own = split >= 0 ? argv.slice(0, split) : argv;
const command = split >= 0 ? argv.slice(split + 1) : [];
function option(name, fallback) {
  const i = own.indexOf(`--${name}`);
  return i >= 0 && i + 1 < own.length ? own[i + 1] : fallback;
}
if (command.length === 0) {
  process.stderr.write('usage: node examples/pipe.js [--seconds N] [--rate HZ] -- PROGRAM [ARG...]\n');
  process.exit(2);
}
const seconds = Number(option('seconds', '0'));
const rate = Number(option('rate', '0'));

const stream = createCaptureStream(rate ? { sampleRate: rate } : {});
// An idle device may deliver nothing at all: a second more, then it stops.
const wallLimit = seconds > 0 ? setTimeout(() => stream.stop(), seconds * 1000 + 1000) : null;
for (const signal of ['SIGINT', 'SIGTERM']) process.once(signal, () => stream.stop());
let child = null;

stream.once('format', (f) => {
  const fill = (arg) => arg.replace(/\{rate\}/g, String(f.sampleRate)).replace(/\{channels\}/g, String(f.channels));
  // Its own process group on POSIX, so that Ctrl-C reaches only this script,
  // which then closes the program's input and lets it finish its output.
  child = spawn(command[0], command.slice(1).map(fill), {
    stdio: ['pipe', 'inherit', 'inherit'],
    detached: process.platform !== 'win32',
  });
  child.on('error', (err) => {
    process.stderr.write(`${command[0]}: ${err.message}\n`);
    process.exitCode = 1;
    stream.destroy();
  });
  // A program that stops reading early ends the capture.
  child.stdin.on('error', () => stream.destroy());
  child.on('exit', (code, signal) => {
    stream.destroy();
    if (process.exitCode === undefined) process.exitCode = signal ? 1 : code;
  });
  // Exactly the frames asked for: the last chunk is cut to fit.
  const limit = seconds > 0 ? Math.round(seconds * f.sampleRate) * f.frameBytes : Infinity;
  let written = 0;
  stream.on('data', (chunk) => {
    const part = chunk.length > limit - written ? chunk.subarray(0, limit - written) : chunk;
    written += part.length;
    if (!child.stdin.write(part)) stream.pause();
    if (written >= limit) stream.stop();
  });
  child.stdin.on('drain', () => stream.resume());
  stream.on('end', () => child.stdin.end());
});

stream.on('error', (err) => {
  process.stderr.write(`${err.message}\n`);
  process.exitCode = 1;
  if (child) child.stdin.end();
});
stream.on('close', () => clearTimeout(wallLimit));
