#!/usr/bin/env node
'use strict';
// velora's command line: the playback devices, a recording of what one of
// them plays, a level meter. Progress goes to stderr, so that stdout stays
// the output.
const fs = require('node:fs');
const { parseArgs } = require('node:util');

const USAGE = `usage:
  velora devices [--json]
  velora record FILE.wav [--seconds N] [--device ID] [--rate R] [--channels C] [--format s16|f32]
  velora meter [--seconds N] [--device ID]
FILE.wav may be - for stdout. Exit codes: 0 done, 2 bad usage, 3 no such device
(or no sound server to find one on), 4 the capture ended on its own or the
devices could not be asked (the sound server went away or did not answer),
5 the file could not be written, 1 anything else.
`;

const EXIT = { usage: 2, device: 3, capture: 4, file: 5, other: 1 };

class UsageError extends Error {}

function fail(code, message) {
  process.stderr.write(`velora: ${message}\n`);
  process.exitCode = code;
}

function exitFor(err) {
  if (err instanceof UsageError) return EXIT.usage;
  if (err.code === 'ERR_VELORA_DEVICE_NOT_FOUND' || err.code === 'ERR_VELORA_DEVICE_GONE') return EXIT.device;
  if (err.code === 'ERR_VELORA_CAPTURE_ENDED' || err.code === 'ERR_VELORA_DEVICE_QUERY') return EXIT.capture;
  if (err.code === 'ERR_INVALID_ARG_TYPE' || err.code === 'ERR_OUT_OF_RANGE') return EXIT.usage;
  if (err.syscall) return EXIT.file;
  return EXIT.other;
}

function parse(args, options) {
  try {
    return parseArgs({ args, options, allowPositionals: true, strict: true });
  } catch (err) {
    throw new UsageError(err.message);
  }
}

function number(value, name) {
  if (value === undefined) return undefined;
  const n = Number(value);
  if (value.trim() === '' || !Number.isFinite(n)) throw new UsageError(`--${name} must be a number, got '${value}'`);
  return n;
}

async function devices(args) {
  const { values, positionals } = parse(args, { json: { type: 'boolean' } });
  if (positionals.length) throw new UsageError(`devices takes no argument '${positionals[0]}'`);
  const { listDevices } = require('..');
  const list = await listDevices();
  if (values.json) {
    process.stdout.write(`${JSON.stringify(list, null, 2)}\n`);
    return;
  }
  if (list.length === 0) process.stderr.write('no playback device\n');
  for (const d of list) {
    const layout = d.layout.map((s) => s || '?').join(' ');
    process.stdout.write(`${d.isDefault ? '*' : ' '} ${d.id}\n    ${d.name || ''} ` +
      `(${d.sampleRate} Hz, ${d.channels} ch: ${layout})\n`);
  }
}

// The stream the options ask for; the caller handles its events.
function captureOf(values) {
  const { createCaptureStream } = require('..');
  const options = { handleSignals: true };
  if (values.device !== undefined) options.device = values.device;
  const rate = number(values.rate, 'rate');
  const channels = number(values.channels, 'channels');
  if (rate !== undefined) options.sampleRate = rate;
  if (channels !== undefined) options.channels = channels;
  if (values.format !== undefined) options.sampleFormat = values.format;
  return createCaptureStream(options);
}

function secondsOf(values) {
  const seconds = number(values.seconds, 'seconds');
  if (seconds !== undefined && !(seconds > 0)) throw new UsageError('--seconds must be above 0');
  return seconds;
}

// Peak of each channel of `chunk`, as a share of full scale.
function peaks(chunk, format, into) {
  const { channels, sampleFormat } = format;
  const float = sampleFormat === 'f32';
  const step = float ? 4 : 2;
  for (let at = 0, c = 0; at + step <= chunk.length; at += step, c = (c + 1) % channels) {
    const v = Math.abs(float ? chunk.readFloatLE(at) : chunk.readInt16LE(at) / 32768);
    if (v > into[c]) into[c] = v;
  }
}

function bar(peak) {
  const width = 20;
  const n = Math.min(width, Math.round(Math.min(1, peak) * width));
  return `${'#'.repeat(n)}${'.'.repeat(width - n)}`;
}

// A progress line on stderr, redrawn in place on a terminal.
function progress(text) {
  if (process.stderr.isTTY) process.stderr.write(`\r${text}\x1b[K`);
}

function record(args) {
  const { values, positionals } = parse(args, {
    seconds: { type: 'string' }, device: { type: 'string' }, rate: { type: 'string' },
    channels: { type: 'string' }, format: { type: 'string' },
  });
  if (positionals.length !== 1) throw new UsageError('record needs one FILE.wav (or - for stdout)');
  const [out] = positionals;
  const seconds = secondsOf(values);
  const { wavHeader, wavOrder, reorder } = require('../lib/wav');
  const toStdout = out === '-';
  const stream = captureOf(values);
  // Opened once the stream is there, so that bad options leave no file.
  let fd = null;
  try {
    if (!toStdout) fd = fs.openSync(out, 'w');
  } catch (err) {
    stream.destroy();
    throw err;
  }
  const write = (bytes) => (toStdout ? process.stdout.write(bytes) : fs.writeSync(fd, bytes));
  let format = null;
  let order = null;
  let limit = Infinity;
  let written = 0;
  const held = [];
  let lastDraw = 0;

  return new Promise((resolve, reject) => {
    stream.on('format', (f) => {
      format = f;
      order = wavOrder(f);
      if (seconds !== undefined) limit = Math.round(seconds * f.sampleRate) * f.frameBytes;
      // Room for the header, written again once the length is known; a pipe
      // gets one that says "up to the end".
      write(wavHeader(toStdout ? null : 0, f));
    });
    stream.on('data', (chunk) => {
      const part = chunk.length > limit - written ? chunk.subarray(0, limit - written) : chunk;
      const bytesPerSample = format.sampleFormat === 'f32' ? 4 : 2;
      write(order ? reorder(part, order, bytesPerSample) : part);
      written += part.length;
      peaks(part, format, held);
      const now = Date.now();
      if (now - lastDraw >= 100) {
        lastDraw = now;
        const done = written / format.frameBytes / format.sampleRate;
        const levels = held.map((p) => bar(p)).join(' ');
        progress(`${done.toFixed(1)}${seconds ? ` / ${seconds}` : ''} s  ${levels}`);
        held.fill(0);
      }
      if (written >= limit) stream.stop();
    });
    stream.on('drop', (d) => process.stderr.write(`\nvelora: ${d.frames} frames lost (${d.reason})\n`));
    // A run that never started leaves no file behind.
    const finish = () => {
      if (toStdout) return;
      if (format) {
        const header = wavHeader(written, format);
        fs.writeSync(fd, header, 0, header.length, 0);
      }
      fs.closeSync(fd);
      if (!format) fs.rmSync(out, { force: true });
    };
    stream.on('end', () => {
      finish();
      const frames = format ? written / format.frameBytes : 0;
      progress('');
      if (format) process.stderr.write(`${process.stderr.isTTY ? '\r' : ''}wrote ${toStdout ? 'stdout' : out}: ` +
        `${frames} frames, ${(frames / format.sampleRate).toFixed(2)} s, ${format.channels} ch, ` +
        `${format.sampleRate} Hz, ${format.sampleFormat}\n`);
      resolve();
    });
    stream.on('error', (err) => {
      finish();
      reject(err);
    });
  });
}

function meter(args) {
  const { values, positionals } = parse(args, { seconds: { type: 'string' }, device: { type: 'string' } });
  if (positionals.length) throw new UsageError(`meter takes no argument '${positionals[0]}'`);
  const seconds = secondsOf(values);
  const stream = captureOf({ device: values.device, format: 'f32' });
  const held = [];
  let frames = 0;
  let limit = Infinity;
  return new Promise((resolve, reject) => {
    stream.on('format', (f) => {
      if (seconds !== undefined) limit = Math.round(seconds * f.sampleRate);
      process.stderr.write(`${f.device.name || f.device.id}: ${f.sampleRate} Hz, ${f.channels} ch\n`);
    });
    const draw = setInterval(() => {
      const line = held.map((p, c) => `${stream.format.layout[c] || c + 1} ${bar(p)}`).join('  ');
      if (process.stderr.isTTY) progress(line);
      else process.stderr.write(`${line}\n`);
      held.fill(0);
    }, 100);
    stream.on('data', (chunk) => {
      peaks(chunk, stream.format, held);
      frames += chunk.length / stream.format.frameBytes;
      if (frames >= limit) stream.stop();
    });
    stream.on('end', () => {
      clearInterval(draw);
      process.stderr.write('\n');
      resolve();
    });
    stream.on('error', (err) => {
      clearInterval(draw);
      reject(err);
    });
  });
}

const COMMANDS = { devices, record, meter };

async function main(argv) {
  const [command, ...args] = argv;
  if (command === undefined || command === '--help' || command === '-h' || command === 'help') {
    process.stdout.write(USAGE);
    return;
  }
  const run = COMMANDS[command];
  if (!run) throw new UsageError(`no command '${command}'`);
  await run(args);
}

main(process.argv.slice(2)).catch((err) => {
  fail(exitFor(err), err.message.replace(/^velora: /, ''));
  if (err instanceof UsageError) process.stderr.write(USAGE);
});
