#!/usr/bin/env node
'use strict';
// velora's command line: the playback devices, the applications that play
// on them, a recording of what one of them plays, a level meter. Progress and messages go to stderr, so that
// stdout stays the output.
const os = require('node:os');

// Before anything else, so that no signal is lost: one that comes while the
// package loads or the capture sets up waits for the loop, and then ends the
// command as a later one would. Until a command takes over, a signal ends the
// process with 128 + its number, as a shell reports one it killed.
let onSignal = null;
for (const name of ['SIGINT', 'SIGTERM', 'SIGHUP'])
  process.on(name, () => (onSignal ? onSignal(name) : process.exit(128 + os.constants.signals[name])));

const fs = require('node:fs');
const tty = require('node:tty');
const { parseArgs } = require('node:util');

const USAGE = `usage:
  velora devices [--json]
  velora apps [--json]
  velora record FILE.wav [--seconds N] [--device ID | --app PID|NAME] [--rate R] [--channels C]
                [--format s16|f32]
  velora meter [--seconds N] [--device ID]
  velora --help | --version
FILE.wav may be - for stdout. record and meter run for N seconds of audio, or
until SIGINT (Ctrl-C), SIGTERM or SIGHUP; with --app, only what that process
(and its children) plays, until it ends. Exit codes: 0 done (a reader that
closed the pipe included), 2 bad usage, 3 no such device or application (or
no sound server to find one on), 4 the capture ended on its own or the devices (or what
plays) could not be asked (the sound server went away or did not answer), 5 the file or stdout
could not be written, 1 anything else.
`;

const EXIT = { usage: 2, device: 3, capture: 4, file: 5, other: 1 };
// How long a stopped stream may take to end before the command ends it: a
// stop waits for the set-up, and then for what was captured before it.
const STOP_GRACE_MS = 3000;

class UsageError extends Error {}
// The reader of the output went away (`| head`): the command ends quietly,
// with 0, since everything it was asked for was taken.
class OutputClosed extends Error {}

const pause = new Int32Array(new SharedArrayBuffer(4));

// All of `bytes` to `fd` (at `position` when given), blocking, so that a
// failure is this write's; `err.written` says how much went out before it.
function writeAll(fd, bytes, position) {
  let done = 0;
  while (done < bytes.length) {
    try {
      done += fs.writeSync(fd, bytes, done, bytes.length - done, position === undefined ? null : position + done);
    } catch (err) {
      // A descriptor shared non-blocking with another process can be full for a moment.
      if (err.code === 'EAGAIN') {
        Atomics.wait(pause, 0, 0, 1);
        continue;
      }
      err.written = done;
      throw err;
    }
  }
}

// A failed write of the output, with the errno's code, or OutputClosed.
function outputError(err, name) {
  if (err.code === 'EPIPE') return new OutputClosed();
  return Object.assign(new Error(`cannot write ${name}: ${err.message}`), { code: err.code, syscall: err.syscall });
}

function writeStdout(text) {
  try {
    writeAll(1, Buffer.from(text));
  } catch (err) {
    throw outputError(err, 'stdout');
  }
}

const stderrTTY = tty.isatty(2);
let stderrOpen = true;

// A message on stderr; one that cannot be written (the terminal hung up, a
// closed pipe) is dropped, and so are all after it.
function say(text) {
  if (!stderrOpen) return;
  try {
    writeAll(2, Buffer.from(text));
  } catch {
    stderrOpen = false;
  }
}

// A progress line, redrawn in place on a terminal; elsewhere nothing.
function progress(text) {
  if (stderrTTY) say(`\r${text}\x1b[K`);
}

function exitFor(err) {
  if (err instanceof UsageError) return EXIT.usage;
  if (['ERR_VELORA_DEVICE_NOT_FOUND', 'ERR_VELORA_DEVICE_GONE', 'ERR_VELORA_APP_NOT_FOUND'].includes(err.code))
    return EXIT.device;
  if (err.code === 'ERR_VELORA_CAPTURE_ENDED' || err.code === 'ERR_VELORA_DEVICE_QUERY') return EXIT.capture;
  if (['ERR_INVALID_ARG_TYPE', 'ERR_INVALID_ARG_VALUE', 'ERR_OUT_OF_RANGE'].includes(err.code)) return EXIT.usage;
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

// Plain decimals only: Number() would take '0x10', '1e3' and ' 5' as well.
function number(value, name) {
  if (value === undefined) return undefined;
  if (!/^(\d+\.?\d*|\.\d+)$/.test(value)) throw new UsageError(`--${name} must be a number written in decimal, got '${value}'`);
  return Number(value);
}

async function devices(args) {
  const { values, positionals } = parse(args, { json: { type: 'boolean' } });
  if (positionals.length) throw new UsageError(`devices takes no argument '${positionals[0]}'`);
  const { listDevices } = require('..');
  const list = await listDevices();
  if (values.json) {
    writeStdout(`${JSON.stringify(list, null, 2)}\n`);
    return;
  }
  if (list.length === 0) say('no playback device\n');
  writeStdout(list.map((d) => `${d.isDefault ? '*' : ' '} ${d.id}\n    ${d.name || ''} ` +
    `(${d.sampleRate} Hz, ${d.channels} ch: ${d.layout.map((s) => s || '?').join(' ')})\n`).join(''));
}

async function apps(args) {
  const { values, positionals } = parse(args, { json: { type: 'boolean' } });
  if (positionals.length) throw new UsageError(`apps takes no argument '${positionals[0]}'`);
  const { listApplications } = require('..');
  const list = await listApplications();
  if (values.json) {
    writeStdout(`${JSON.stringify(list, null, 2)}\n`);
    return;
  }
  if (list.length === 0) say('nothing plays\n');
  writeStdout(list.map((a) => `${a.pid} ${a.name || '?'}${a.binary ? ` (${a.binary})` : ''}\n` +
    a.streams.map((s) => `    ${s.id} ${s.name || ''} -> ${s.device}\n`).join('')).join(''));
}

// The stream the options ask for; its signals are the command's.
function captureOf(values) {
  const { createCaptureStream } = require('..');
  const options = { handleSignals: false };
  if (values.device !== undefined) options.device = values.device;
  if (values.app !== undefined) options.application = /^\d+$/.test(values.app) ? Number(values.app) : values.app;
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

// The peak of each channel of `chunk`, as a share of full scale, into `held`
// where it is higher.
function holdPeaks(chunk, { channels, sampleFormat }, held) {
  const float = sampleFormat === 'f32';
  const size = float ? 4 : 2;
  for (let at = 0, c = 0; at + size <= chunk.length; at += size, c = c + 1 === channels ? 0 : c + 1) {
    const v = Math.abs(float ? chunk.readFloatLE(at) : chunk.readInt16LE(at) / 32768);
    if (v > held[c]) held[c] = v;
  }
}

// "FL ##############...... -6.0 dB  FR ...": each channel's peak in dB of
// full scale, the bar over the top 60 dB.
function levels(held, format) {
  const width = 20;
  return held.map((peak, c) => {
    const db = 20 * Math.log10(peak);
    const n = Math.max(0, Math.min(width, Math.round(((db + 60) / 60) * width)));
    const label = Number.isFinite(db) ? db.toFixed(1) : '-inf';
    return `${format.layout[c] || `ch${c + 1}`} ${'#'.repeat(n)}${'.'.repeat(width - n)} ${label.padStart(5)} dB`;
  }).join('  ');
}

// A command's stream until it ends: `stop()`, a signal or the command's own
// stop it, at its format if it has none yet; a second signal, or a stream
// still there STOP_GRACE_MS after the stop, ends it at once. `finish(err)`
// comes once, whichever way it ends, after the stream is destroyed. To be
// called after the command's own listeners, which see each event first.
function supervise(stream, finish) {
  let stopping = false;
  let grace = null;
  let done = false;
  const end = (err) => {
    if (done) return;
    done = true;
    // The command is as good as over: a late signal must not change its exit.
    onSignal = () => {};
    clearTimeout(grace);
    stream.destroy();
    finish(err);
  };
  const stop = () => {
    if (stopping) return;
    stopping = true;
    grace = setTimeout(() => end(), STOP_GRACE_MS);
    if (stream.format) stream.stop();
  };
  onSignal = () => (stopping ? end() : stop());
  stream.on('format', () => {
    if (stopping && !done) stream.stop();
  });
  stream.on('end', () => end());
  stream.on('error', (err) => end(err));
  return { stop, end, get done() {
    return done;
  } };
}

function record(args) {
  const { values, positionals } = parse(args, {
    seconds: { type: 'string' }, device: { type: 'string' }, app: { type: 'string' }, rate: { type: 'string' },
    channels: { type: 'string' }, format: { type: 'string' },
  });
  if (positionals.length !== 1) throw new UsageError('record needs one FILE.wav (or - for stdout)');
  const [out] = positionals;
  const seconds = secondsOf(values);
  const { wavHeader, wavOrder, reorder } = require('../lib/wav');
  const toStdout = out === '-';
  const name = toStdout ? 'stdout' : out;
  const stream = captureOf(values);
  // Opened once the stream is there, so that bad options leave no file.
  let fd = 1;
  // A pipe, or a FILE that is not a file (a FIFO, /dev/stdout), cannot be
  // gone back over: its header says "up to the end", as the largest sizes.
  let streaming = true;
  try {
    if (!toStdout) {
      fd = fs.openSync(out, 'w');
      streaming = !fs.fstatSync(fd).isFile();
    }
  } catch (err) {
    stream.destroy();
    throw err;
  }
  let format = null;
  let order = null;
  let limit = Infinity;
  let headerBytes = 0;
  // Bytes of audio that went out, those of a write cut short included.
  let written = 0;
  let held = [];
  let lastDraw = 0;

  // The header says what the file holds: whole frames, which the file is cut
  // to. A recording that never started leaves no file behind.
  const complete = () => {
    try {
      if (format) {
        const data = headerBytes ? written - (written % format.frameBytes) : 0;
        if (data !== written) fs.ftruncateSync(fd, headerBytes + data);
        writeAll(fd, wavHeader(data, format), 0);
      }
    } finally {
      fs.closeSync(fd);
      if (!format) fs.rmSync(out, { force: true });
    }
  };

  return new Promise((resolve, reject) => {
    const fail = (err) => control.end(outputError(err, name));
    stream.on('format', (f) => {
      format = f;
      order = wavOrder(f);
      held = new Array(f.channels).fill(0);
      if (seconds !== undefined) limit = Math.round(seconds * f.sampleRate) * f.frameBytes;
      // Room for the header, written again once the length is known.
      const header = wavHeader(streaming ? null : 0, f);
      try {
        writeAll(fd, header);
        headerBytes = header.length;
      } catch (err) {
        fail(err);
      }
    });
    stream.on('data', (chunk) => {
      if (control.done) return;
      const part = chunk.length > limit - written ? chunk.subarray(0, limit - written) : chunk;
      holdPeaks(part, format, held);
      try {
        writeAll(fd, order ? reorder(part, order, format.sampleFormat === 'f32' ? 4 : 2) : part);
        written += part.length;
      } catch (err) {
        written += err.written;
        fail(err);
        return;
      }
      const now = Date.now();
      if (now - lastDraw >= 100) {
        lastDraw = now;
        const at = written / format.frameBytes / format.sampleRate;
        progress(`${at.toFixed(1)}${seconds ? ` / ${seconds}` : ''} s  ${levels(held, format)}`);
        held.fill(0);
      }
      if (written >= limit) control.stop();
    });
    stream.on('drop', (d) => say(`${stderrTTY ? '\r\x1b[K' : ''}velora: ${d.frames} frames lost (${d.reason})\n`));
    const control = supervise(stream, (err) => {
      progress('');
      // The recording of an application is over when it is.
      if (err && err.code === 'ERR_VELORA_APP_ENDED') {
        say(`velora: ${err.message.replace(/^velora: /, '')}\n`);
        err = undefined;
      }
      if (!streaming) {
        try {
          complete();
        } catch (e) {
          err = err || outputError(e, name);
        }
      }
      if (err) {
        reject(err);
        return;
      }
      if (!format) {
        say(`velora: stopped before the capture was set up; nothing written\n`);
      } else {
        const frames = (written - (written % format.frameBytes)) / format.frameBytes;
        say(`wrote ${name}: ${frames} frames, ${(frames / format.sampleRate).toFixed(2)} s, ${format.channels} ch, ` +
          `${format.sampleRate} Hz, ${format.sampleFormat}\n`);
      }
      resolve();
    });
  });
}

function meter(args) {
  const { values, positionals } = parse(args, { seconds: { type: 'string' }, device: { type: 'string' } });
  if (positionals.length) throw new UsageError(`meter takes no argument '${positionals[0]}'`);
  const seconds = secondsOf(values);
  const stream = captureOf({ device: values.device, format: 'f32' });
  let held = [];
  let frames = 0;
  let limit = Infinity;
  return new Promise((resolve, reject) => {
    // On a timer, not per chunk, so that the lines come at an even pace.
    const draw = setInterval(() => {
      if (!stream.format) return;
      const line = levels(held, stream.format);
      held.fill(0);
      if (stderrTTY) progress(line);
      else say(`${line}\n`);
      // Nobody reads the meter any more.
      if (!stderrOpen) control.end(new OutputClosed());
    }, 100);
    stream.on('format', (f) => {
      held = new Array(f.channels).fill(0);
      if (seconds !== undefined) limit = Math.round(seconds * f.sampleRate);
      say(`${f.device.name || f.device.id}: ${f.sampleRate} Hz, ${f.channels} ch\n`);
    });
    stream.on('data', (chunk) => {
      holdPeaks(chunk, stream.format, held);
      frames += chunk.length / stream.format.frameBytes;
      if (frames >= limit) control.stop();
    });
    const control = supervise(stream, (err) => {
      clearInterval(draw);
      if (stderrTTY) say('\n');
      if (err) reject(err);
      else resolve();
    });
  });
}

const COMMANDS = { devices, apps, record, meter };

async function main(argv) {
  const [command, ...args] = argv;
  if (command === undefined) {
    say(USAGE);
    process.exitCode = EXIT.usage;
    return;
  }
  if (command === '--help' || command === '-h' || command === 'help') {
    writeStdout(USAGE);
    return;
  }
  if (command === '--version') {
    writeStdout(`${require('../package.json').version}\n`);
    return;
  }
  const run = COMMANDS[command];
  if (!run) throw new UsageError(`no command '${command}'`);
  await run(args);
}

main(process.argv.slice(2)).catch((err) => {
  if (err instanceof OutputClosed) return;
  say(`velora: ${err.message.replace(/^velora: /, '')}\n`);
  process.exitCode = exitFor(err);
  if (err instanceof UsageError) say(USAGE);
}).finally(() => {
  // Everything is written: whatever still holds the loop (a capture that
  // does not wind down) must not keep the command from ending.
  setTimeout(() => process.exit(), 1000).unref();
});
