'use strict';
// Streams of applications on the server of the environment: players that
// each play their own tag, and streams that capture them by pid or name,
// told as a tally of what each stream's channels held.
//   node application.js PACKAGE_DIR CASE
// Each player's frame n carries tag * 8000 + (n mod 8000) + 1 on the
// channels it plays (both, or only the left or right one), so that a frame
// tells whose it is and which follows it; two players on one channel would
// sum to values nobody plays.
const { spawn, execFileSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const velora = require(process.argv[2]);
const report = require('../report');

const RATE = 48000;
const SPAN = 8000;
// The players and the server's tools run without the sanitizer runtime a
// sanitized run preloads into this process.
const toolEnv = { ...process.env };
delete toolEnv.LD_PRELOAD;
const tool = (file, args) => execFileSync(file, args, { env: toolEnv });
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'velora-app-'));
const players = [];
process.on('exit', () => {
  for (const p of players) if (p.exitCode === null) p.kill('SIGKILL');
  fs.rmSync(dir, { recursive: true, force: true });
});

function framesOf(tag, count, side) {
  const out = Buffer.alloc(count * 4);
  for (let n = 0; n < count; n++) {
    const v = tag * SPAN + (n % SPAN) + 1;
    if (side !== 'right') out.writeInt16LE(v, n * 4);
    if (side !== 'left') out.writeInt16LE(v, n * 4 + 2);
  }
  return out;
}

// pacat of `seconds` of the tag, named `name`; with `delayMs` or `twice`, a
// shell that starts it (or two at once: the tag on the left, tag + 1 on the
// right) later, as its children. Tags 0 to 3.
function play({ tag, seconds, name = `player${tag}`, device, side = 'both', delayMs = 0, twice = false }) {
  const pacat = (t, s) => {
    const file = path.join(dir, `${name}-${t}.raw`);
    fs.writeFileSync(file, framesOf(t, Math.round(seconds * RATE), s));
    return ['pacat', '--playback', '--raw', '--format=s16le', `--rate=${RATE}`, '--channels=2', '--latency-msec=100',
      `--client-name=${name}`, ...(device ? [`--device=${device}`] : []), file].join(' ');
  };
  const command = twice ? `${pacat(tag, 'left')} & ${pacat(tag + 1, 'right')} & wait` : pacat(tag, side);
  const p = delayMs || twice ? spawn('sh', ['-c', `sleep ${delayMs / 1000}; ${command}`], { stdio: 'ignore', env: toolEnv })
    : spawn(command.split(' ')[0], command.split(' ').slice(1), { stdio: 'ignore', env: toolEnv });
  players.push(p);
  return p;
}

// Until the server lists `count` streams of players.
async function playing(count) {
  for (let i = 0; i < 250; i++) {
    const streams = velora.listApplicationsSync().reduce((n, a) => n + a.streams.length, 0);
    if (streams >= count) return;
    await sleep(20);
  }
  throw new Error(`${count} players did not start`);
}

// Per run, per channel: frames of each tag, and the frames of a tag that do
// not follow its frame before (in position and in value).
function tally(runs, channels, float) {
  return runs.map((chunks) => Array.from({ length: channels }, (_, c) => {
    const tags = {};
    const breaks = {};
    const last = {};
    const firsts = {};
    let silent = 0;
    for (const { pcm, position, frames } of chunks) {
      for (let i = 0; i < frames; i++) {
        const at = (i * channels + c) * (float ? 4 : 2);
        const v = float ? Math.round(pcm.readFloatLE(at) * 32768) : pcm.readInt16LE(at);
        if (v === 0) {
          silent++;
          continue;
        }
        const tag = Math.floor((v - 1) / SPAN);
        const k = (v - 1) % SPAN;
        const seen = last[tag];
        if (seen && (seen.pos + 1 !== position + i || (seen.k + 1) % SPAN !== k)) breaks[tag] = (breaks[tag] || 0) + 1;
        if (!seen) firsts[tag] = k;
        last[tag] = { pos: position + i, k };
        tags[tag] = (tags[tag] || 0) + 1;
      }
    }
    // Where each tag's frames began and ended, as the pattern counts.
    const ends = Object.fromEntries(Object.entries(last).map(([tag, l]) => [tag, [firsts[tag], l.k]]));
    return { tags, breaks, silent, ends };
  }));
}

// Reads `options`' stream in object mode until it ends, fails or `ms` pass.
function capture(options, ms) {
  const stream = velora.createCaptureStream({ ...options, objectMode: true });
  const runs = [];
  const events = [];
  const drops = [];
  stream.on('format', () => {
    events.push('format');
    runs.push([]);
  });
  stream.on('application', (f, previous) => {
    events.push(`application ${f.application.pid === previous.application.pid ? 'same' : 'new'} pid`);
    runs.push([]);
  });
  stream.on('drop', (d) => drops.push({ frames: d.frames, position: d.position }));
  stream.on('data', (chunk) => runs[runs.length - 1].push(chunk));
  const timer = setTimeout(() => stream.stop(), ms);
  return new Promise((resolve) => {
    const done = (err) => {
      clearTimeout(timer);
      const f = stream.format;
      resolve({
        format: f && { sampleRate: f.sampleRate, channels: f.channels, sampleFormat: f.sampleFormat,
          rateSource: f.rateSource, application: f.application, device: f.device.id },
        tally: f ? tally(runs, f.channels, f.sampleFormat === 'f32') : [],
        frames: runs.flat().reduce((n, c) => n + c.frames, 0),
        events, drops, error: err ? { code: err.code, message: err.message, application: err.application } : null,
      });
    };
    stream.on('end', () => done(null));
    stream.on('error', done);
    stream.resume();
  });
}

const cases = {
  // Two players on one sink, a third on another: a stream of each, and one
  // by name in f32.
  async three() {
    tool('bash', [process.env.SOUND_SCRIPT, 'add-sink', 'other']);
    const pids = [play({ tag: 1, seconds: 2, delayMs: 600 }), play({ tag: 2, seconds: 2, delayMs: 600 }),
      play({ tag: 3, seconds: 2, delayMs: 600, device: 'other' })].map((p) => p.pid);
    const streams = pids.map((pid) => capture({ application: pid }, 5000));
    await sleep(300);
    // By name: only once it plays, so give its player a moment.
    await playing(3);
    streams.push(capture({ application: 'player2', sampleFormat: 'f32' }, 5000));
    return { pids, streams: await Promise.all(streams) };
  },
  // A process that starts playing after the stream was made, in two streams
  // of two children at once.
  async tree() {
    const shell = play({ tag: 1, seconds: 1.5, twice: true, delayMs: 500 });
    return { pid: shell.pid, stream: await capture({ application: shell.pid }, 4000) };
  },
  // A player moved to another sink while it plays.
  async move() {
    tool('bash', [process.env.SOUND_SCRIPT, 'add-sink', 'other']);
    const p = play({ tag: 1, seconds: 3 });
    await playing(1);
    const streaming = capture({ application: p.pid }, 5000);
    await sleep(1000);
    const [input] = velora.listApplicationsSync().find((a) => a.pid === p.pid).streams;
    tool('pactl', ['move-sink-input', input.id, 'other']);
    return { stream: await streaming };
  },
  // Everything but one player, on two sinks.
  async exclude() {
    tool('bash', [process.env.SOUND_SCRIPT, 'add-sink', 'other']);
    const left = play({ tag: 1, seconds: 2, side: 'left', delayMs: 500 });
    play({ tag: 2, seconds: 2, side: 'right', delayMs: 500, device: 'other' });
    const excluded = play({ tag: 3, seconds: 2, delayMs: 500 });
    const stream = await capture({ application: excluded.pid, exclude: true }, 3500);
    return { left: left.pid, stream };
  },
  // A process that plays nothing: silence at the clock's pace.
  async quiet() {
    const p = spawn('sleep', ['5'], { stdio: 'ignore', env: toolEnv });
    players.push(p);
    const started = process.hrtime.bigint();
    const stream = await capture({ application: p.pid }, 1500);
    return { stream, ms: Number(process.hrtime.bigint() - started) / 1e6 };
  },
  // A stream that waits for a process of its name, twice.
  async wait() {
    const streaming = capture({ application: 'late', onApplicationEnd: 'wait' }, 5000);
    await sleep(400);
    const first = play({ tag: 1, seconds: 1, name: 'late' });
    await new Promise((resolve) => first.on('exit', resolve));
    await sleep(400);
    play({ tag: 2, seconds: 1, name: 'late' });
    return { stream: await streaming };
  },
  // The server stopped while a player plays: the watchdog ends the stream.
  async stall() {
    const p = play({ tag: 1, seconds: 5 });
    await playing(1);
    const serverPid = Number(tool('bash', [process.env.SOUND_SCRIPT, 'pid']).toString().trim());
    const streaming = capture({ application: p.pid, watchdogMs: 600 }, 8000);
    await sleep(1000);
    const stoppedAt = process.hrtime.bigint();
    process.kill(serverPid, 'SIGSTOP');
    try {
      const stream = await streaming;
      return { stream, afterStopMs: Number(process.hrtime.bigint() - stoppedAt) / 1e6 };
    } finally {
      process.kill(serverPid, 'SIGCONT');
    }
  },
  // Wrong pids and names.
  async missing() {
    const byPid = await capture({ application: 2 ** 31 - 2 }, 1000);
    let byName;
    try {
      velora.createCaptureStream({ application: 'nobody-plays-this' });
    } catch (err) {
      byName = { code: err.code, message: err.message };
    }
    return { byPid, byName };
  },
};

cases[process.argv[3]]().then((result) => report(result));
