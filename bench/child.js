'use strict';
// One measured scenario, in a Node process of its own so that each side starts
// from the same state and the module's threads never outlive a scenario:
//   node child.js <scenario> '<json arguments>'
// Results go to fd 3 as JSON lines; the module logs to stdout.
const { spawn } = require('node:child_process');
const crypto = require('node:crypto');
const fs = require('node:fs');
const { setTimeout: sleep } = require('node:timers/promises');
const {
  modulePath, procCpu, taskIds, threadCount, threadStats, threadDelta, fdCount, rssBytes, toneFrames, REPO,
} = require('./lib');
const { sumAbs, aligner } = require('./work');
const pattern = require(`${REPO}/test/fixtures/pattern.js`);

const report = (value) => fs.writeSync(3, JSON.stringify(value) + '\n');
const now = () => Number(process.hrtime.bigint()) / 1e6; // ms, CLOCK_MONOTONIC
const cpuSeconds = (u) => ({ user: u.user / 1e6, system: u.system / 1e6 });

// The libuv pool starts its threads on first use; the module's pump is such a
// use, so start them first or every thread count would count them.
const warmPool = () => fs.promises.readFile('/proc/self/stat');

// Resolves with the time at which the process is back to `baseline` threads,
// or null after `timeoutMs`. Checks on every loop turn, so it also lets the
// module's pump finish its last turn.
function waitThreads(baseline, timeoutMs) {
  const start = now();
  return new Promise((resolve) => {
    const check = () => {
      const t = now();
      if (threadCount() <= baseline) return resolve(t);
      if (t - start > timeoutMs) return resolve(null);
      setImmediate(check);
    };
    check();
  });
}

// Thread count once it has stopped changing for `stableMs`.
async function settledThreads(stableMs = 500, timeoutMs = 5000) {
  const start = now();
  let last = threadCount();
  let since = now();
  while (now() - start < timeoutMs) {
    await sleep(20);
    const n = threadCount();
    if (n !== last) {
      last = n;
      since = now();
    } else if (now() - since >= stableMs) break;
  }
  return last;
}

// `file`: another build of the class, for a comparison in one run.
function velora(onBuffer, file = modulePath) {
  const { Velora } = require(file);
  const v = new Velora();
  v.registerCapture((err, frameBytes, buf) => onBuffer(buf, frameBytes));
  return v;
}

function parec({ sink, rate = 48000, channels = 2, latencyMsec }) {
  const args = ['--raw', '--format=s16le', `--rate=${rate}`, `--channels=${channels}`, '-d', `${sink}.monitor`];
  if (latencyMsec) args.push(`--latency-msec=${latencyMsec}`);
  const child = spawn('parec', args, { stdio: ['ignore', 'pipe', 'inherit'] });
  const exited = new Promise((resolve) => child.once('exit', resolve));
  return {
    child,
    onData(unit, fn) {
      child.stdout.on('data', aligner(unit, fn));
    },
    async stop() {
      child.kill('SIGTERM');
      await exited;
    },
  };
}

// Frames of the pattern in `bytes`, silent frames skipped: every frame of
// the pattern once, in order, or the first break.
function patternFramesInOrder(bytes, channels) {
  const frameBytes = channels * 2;
  let seen = 0;
  for (let at = 0; at + frameBytes <= bytes.length; at += frameBytes) {
    const v = bytes.readInt16LE(at);
    if (v === 0) continue;
    const expected = (seen % pattern.PERIOD) + 1;
    if (v !== expected) return { seen, error: `frame ${seen + 1} of the pattern reads ${v}, not ${expected}` };
    seen++;
  }
  return { seen, error: null };
}

const scenarios = {};

// Packet sizes in frames: size -> count.
function histogram() {
  const counts = new Map();
  return {
    add(frames) {
      counts.set(frames, (counts.get(frames) || 0) + 1);
    },
    entries: () => [...counts].sort((a, b) => a[0] - b[0]),
  };
}

// Streams of the stream API on the given devices or applications (each
// entry: the stream's options), each chunk handed to `onBuffer`; resolves once they all run.
// `repo`: another checkout of the package, measured beside this one.
function streams(list, onBuffer, repo = REPO) {
  const { createCaptureStream } = require(repo);
  const open = list.map((options) => {
    const s = createCaptureStream({ ...options, handleSignals: false });
    const frameBytes = () => s.format.frameBytes;
    s.on('data', options.objectMode ? (chunk) => onBuffer(chunk.pcm, frameBytes()) : (pcm) => onBuffer(pcm, frameBytes()));
    s.on('error', (err) => {
      console.error(`stream on ${options.device || options.application}: ${err.message}`);
      process.exit(1);
    });
    return s;
  });
  return {
    ready: Promise.all(open.map((s) => new Promise((resolve) => s.once('format', resolve)))),
    stop: () => Promise.all(open.map((s) => new Promise((resolve) => {
      s.once('close', resolve);
      s.stop();
      s.resume();
    }))),
  };
}

// The device module's capture as the streams' runs open it, with nothing of
// lib/ on top: what a stream costs beyond it is the package's JavaScript.
function nativeCapture({ device, sampleRate = 0, channels = 0, float = false, latencyMs }, onBuffer, repo = REPO) {
  const native = require(`${repo}/lib/device`).native();
  let frameBytes = 0;
  let ended = null;
  const done = new Promise((resolve) => (ended = resolve));
  let formatSeen = null;
  const ready = new Promise((resolve) => (formatSeen = resolve));
  const options = { device, sampleRate, channels, float, keepAlive: true };
  if (latencyMs !== undefined) options.pollMs = latencyMs;
  const capture = new native.Capture(options, (event, a) => {
    if (event === 'format') {
      frameBytes = a.frameBytes;
      formatSeen();
    } else if (event === 'data') onBuffer(a, frameBytes);
    else ended();
  });
  capture.start();
  return { ready, stop: () => (capture.stop(), done) };
}

// CPU and wake-ups of capturing `seconds` of steady audio with a callback that
// reads every sample (or does nothing, work: 'none'). Sides: 'module'
// (velora's class; `module` names another build), 'stream' (one stream per
// entry of `streams`; `repo`, another checkout), 'native' (the device
// module's capture for the first entry, no lib/), 'parec' (parec's stdout read by this Node), 'floor'
// (a 10 ms timer handing the callback a fresh copy of a 10 ms tone buffer:
// what the script side costs with no capture at all). Measured from
// `warmupS` after the start to the stop, per thread from /proc schedstat.
// Also the size of each packet in frames.
scenarios.cpu = async ({ side, seconds, warmupS = 1, sink, rate = 48000, channels = 2, latencyMsec, work = 'sum',
  module, streams: streamList, repo }) => {
  const own = new Set(taskIds());
  await warmPool();
  const pool = new Set(taskIds().filter((t) => !own.has(t)));
  const self = String(process.pid);
  const roleOf = (tid) => (tid === self ? 'script' : pool.has(tid) ? 'pool' : own.has(tid) ? 'node' : 'module');
  let calls = 0;
  let bytes = 0;
  let sum = 0;
  let counting = false;
  const sizes = histogram();
  const onBuffer = (buf, frameBytes = channels * 2) => {
    calls++;
    bytes += buf.length;
    if (counting) sizes.add(buf.length / frameBytes);
    if (work === 'sum') sum += sumAbs(buf);
  };
  let stop;
  let childPid = null;
  if (side === 'module') {
    const v = velora(onBuffer, module || modulePath);
    v.startCapture();
    stop = async () => v.stopCapture();
  } else if (side === 'stream' || side === 'native') {
    const s = side === 'stream' ? streams(streamList, onBuffer, repo) : nativeCapture(streamList[0], onBuffer, repo);
    await s.ready;
    stop = s.stop;
  } else if (side === 'parec') {
    const p = parec({ sink, rate, channels, latencyMsec });
    p.onData(2, onBuffer);
    childPid = p.child.pid;
    stop = () => p.stop();
  } else {
    const template = toneFrames({ rate, channels, frames: rate / 100 });
    const timer = setInterval(() => onBuffer(Buffer.from(template)), 10);
    stop = async () => clearInterval(timer);
  }
  await sleep(warmupS * 1000);
  // Read before the stop: an exited child's figures are gone.
  const reading = () => ({
    t: now(), cpu: process.cpuUsage(), calls, bytes, threads: threadStats(),
    child: childPid ? threadStats(childPid) : new Map(), childCpu: childPid ? procCpu(childPid) : { user: 0, system: 0 },
  });
  const a = reading();
  counting = true;
  await sleep(seconds * 1000);
  const b = reading();
  counting = false;
  await stop();
  const roles = threadDelta(a.threads, b.threads, roleOf);
  if (childPid) roles.parec = threadDelta(a.child, b.child, () => 'parec').parec;
  report({
    side, wall: (b.t - a.t) / 1000, cpu: cpuSeconds({ user: b.cpu.user - a.cpu.user, system: b.cpu.system - a.cpu.system }),
    childCpu: { user: b.childCpu.user - a.childCpu.user, system: b.childCpu.system - a.childCpu.system },
    calls: b.calls - a.calls, bytes: b.bytes - a.bytes, roles, sum: sum > 0, sizes: sizes.entries(),
  });
};

// Clicks in a silent stream, written in real time to pacat: for each click,
// the time its chunk was written plus its offset in the chunk, and its frame
// position in the played stream; on each capture side, the time of the
// callback holding its first sample and its frame position in the captured
// stream. The sides capture the same clicks at once, so that they share the
// player's delay, which varies from one stream to the next.
// sides: [{ name, parec: false | true, latencyMsec, module, stream }];
// `module`: another build of the class, which runs beside this one in the
// same process; `stream`: a stream's options instead of the class.
scenarios.latency = async ({ sides, sink, clicks, spacingMs, leadInMs, tailMs, playerLatencyMsec }) => {
  const rate = 48000;
  const channels = 2;
  const frameBytes = channels * 2;
  const clickFrames = 48;
  const chunkFrames = rate / 100;
  const base = 1000; // click i carries base + i, so each one names itself
  await warmPool();

  const detector = () => {
    const d = { captured: 0, inClick: false, seen: [] };
    d.onBuffer = (buf) => {
      const t = now();
      const frames = buf.length / frameBytes;
      for (let f = 0; f < frames; f++) {
        const v = buf.readInt16LE(f * frameBytes);
        if (v !== 0 && !d.inClick) d.seen.push({ t, pos: d.captured + f, value: v });
        d.inClick = v !== 0;
      }
      d.captured += frames;
    };
    return d;
  };
  const detectors = {};
  const stops = [];
  for (const side of sides) {
    const d = (detectors[side.name] = detector());
    if (side.stream) {
      const s = streams([{ device: sink, ...side.stream }], d.onBuffer);
      await s.ready;
      stops.push(s.stop);
    } else if (!side.parec) {
      const v = velora(d.onBuffer, side.module);
      v.startCapture();
      stops.push(async () => v.stopCapture());
    } else {
      const p = parec({ sink, latencyMsec: side.latencyMsec });
      p.onData(frameBytes, d.onBuffer);
      stops.push(() => p.stop());
    }
  }

  const player = pattern.pacatPlayer({ rate, channels, latencyMsec: playerLatencyMsec });
  const playerExited = new Promise((resolve) => player.once('exit', resolve));

  const spacingChunks = Math.round((spacingMs * rate) / 1000 / chunkFrames);
  const leadInChunks = Math.round((leadInMs * rate) / 1000 / chunkFrames);
  const totalChunks = leadInChunks + clicks * spacingChunks;
  const silence = Buffer.alloc(chunkFrames * frameBytes);
  const written = [];
  await new Promise((resolve) => {
    let chunk = 0;
    const start = now();
    // One chunk ahead of real time, so that the player never runs dry.
    const timer = setInterval(() => {
      const due = Math.floor(((now() - start) * rate) / 1000 / chunkFrames) + 1;
      while (chunk < due && chunk < totalChunks) {
        const k = chunk - leadInChunks;
        if (k >= 0 && k % spacingChunks === 0) {
          const i = k / spacingChunks;
          // Everything here ticks every 10 ms (writes, the sink, the polls),
          // so a click at a fixed place in its chunk would see one phase of
          // them all; a random place samples every phase.
          const offset = Math.floor(Math.random() * (chunkFrames - clickFrames));
          const buf = Buffer.alloc(chunkFrames * frameBytes);
          for (let f = offset; f < offset + clickFrames; f++)
            for (let c = 0; c < channels; c++) buf.writeInt16LE(base + i, (f * channels + c) * 2);
          written.push({ t: now() + (offset * 1000) / rate, pos: chunk * chunkFrames + offset });
          player.stdin.write(buf);
        } else {
          player.stdin.write(silence);
        }
        chunk++;
      }
      if (chunk >= totalChunks) {
        clearInterval(timer);
        resolve();
      }
    }, 2);
  });
  await sleep(tailMs);
  player.stdin.end();
  await playerExited;
  for (const stop of stops) await stop();

  const result = {};
  for (const { name } of sides) {
    const { seen } = detectors[name];
    // Click identity from its value; a click altered on the way (volume not
    // at unity) falls back to arrival order.
    const byValue = seen.every((s) => s.value >= base && s.value < base + clicks);
    const latencies = new Array(clicks).fill(null);
    const offsets = new Array(clicks).fill(null);
    seen.forEach((s, n) => {
      const i = byValue ? s.value - base : n;
      if (i >= clicks || latencies[i] !== null) return;
      latencies[i] = s.t - written[i].t;
      offsets[i] = s.pos - written[i].pos;
    });
    // Captured and played positions advance alike between clicks unless
    // frames are lost, repeated or inserted on the way.
    const known = offsets.filter((o) => o !== null);
    const drift = known.length ? Math.max(...known) - Math.min(...known) : 0;
    result[name] = { latencies, found: known.length, byValue, drift, offsets };
  }
  report({ clicks, result });
};

// Start and stop cycles: how long startCapture blocks, and from stopCapture
// until the capture thread is gone and no callback comes any more.
scenarios.startstop = async ({ cycles, runMs }) => {
  await warmPool();
  let calls = 0;
  const v = velora(() => calls++);
  const before = threadCount();
  // One cycle first: anything the module keeps from its first run is not
  // part of a run's end.
  v.startCapture();
  await sleep(runMs);
  v.stopCapture();
  const baseline = await settledThreads();
  const startMs = [];
  const stopMs = [];
  let notEnded = 0;
  let lateCalls = 0;
  for (let n = 0; n < cycles; n++) {
    const t0 = now();
    v.startCapture();
    startMs.push(now() - t0);
    await sleep(runMs);
    const t1 = now();
    v.stopCapture();
    const callsAtStop = calls;
    const end = await waitThreads(baseline, 5000);
    if (end === null) {
      notEnded++;
      await settledThreads();
    } else {
      stopMs.push(end - t1);
    }
    // A callback would come in a later loop turn, if at all.
    await sleep(5);
    lateCalls += calls - callsAtStop;
  }
  report({ startMs, stopMs, notEnded, lateCalls, threadsBefore: before, threadsBaseline: baseline, calls });
};

// Captures a pattern for continuity at a given format, with the same
// per-sample work as the CPU run.
// blockMs: the callback stalls once for that long, so that the run must
// show drops; a control that the checks can see them.
scenarios.throughput = async ({ seconds, rate, channels, channelMap, tailMs, blockMs = 0 }) => {
  await warmPool();
  const frames = Math.round(seconds * rate);
  // Built before capture starts: building it blocks the loop for a while.
  const signal = pattern.patternFrames(0, frames, channels);
  const chunks = [];
  let calls = 0;
  let frameBytesSeen = 0;
  let work = 0;
  const v = velora((buf, frameBytes) => {
    calls++;
    frameBytesSeen = frameBytes;
    work += sumAbs(buf);
    if (buf.length) chunks.push(buf);
    if (blockMs && chunks.length === 20) {
      const until = now() + blockMs;
      while (now() < until) {
        // busy: the script thread held
      }
    }
  });
  const baseline = threadCount();
  v.startCapture();
  const player = pattern.pacatPlayer({ rate, channels, channelMap });
  const exited = new Promise((resolve) => player.once('exit', resolve));
  player.stdin.end(signal);
  const t0 = now();
  await exited;
  const wall = (now() - t0) / 1000;
  await sleep(tailMs);
  v.stopCapture();
  await waitThreads(baseline, 5000);
  let seen = -1;
  let error = null;
  try {
    seen = pattern.checkPattern(Buffer.concat(chunks), channels);
  } catch (e) {
    error = e.message;
  }
  report({ rate, channels, frames, seen, error, calls, frameBytes: frameBytesSeen, wall, worked: work > 0 });
};

// A pattern captured while `jobs` crypto.pbkdf2 calls, sized to keep Node's
// default pool busy for about `busyMs`, fill libuv's pool: the time the
// jobs took, the longest gap between deliveries meanwhile, and whether every
// played frame arrived in order. Silence inside the pattern is skipped: with
// many busy threads the player itself can run dry, which inserts silence
// but loses nothing.
scenarios.pool = async ({ jobs, busyMs, leadInMs = 1000, tailMs = 1000 }) => {
  await warmPool();
  // One job's length, so that `jobs` of them on 4 threads take `busyMs`.
  const probe = 20000;
  crypto.pbkdf2Sync('velora', 'salt', probe, 32, 'sha256'); // warms up
  const t = now();
  crypto.pbkdf2Sync('velora', 'salt', probe, 32, 'sha256');
  const iterations = Math.max(1, Math.round((probe * (busyMs * 4)) / jobs / (now() - t)));
  const rate = 48000;
  const channels = 2;
  const seconds = (leadInMs + busyMs * 2 + tailMs) / 1000;
  const signal = pattern.patternFrames(0, Math.round(seconds * rate), channels);
  const chunks = [];
  const times = [];
  const v = velora((buf) => {
    times.push(now());
    if (buf.length) chunks.push(buf);
  });
  v.startCapture();
  const player = pattern.pacatPlayer({ rate, channels });
  const exited = new Promise((resolve) => player.once('exit', resolve));
  player.stdin.end(signal);
  await sleep(leadInMs);
  const t0 = now();
  await new Promise((resolve) => {
    let done = 0;
    for (let i = 0; i < jobs; i++) {
      crypto.pbkdf2('velora', `salt${i}`, iterations, 32, 'sha256', () => {
        if (++done === jobs) resolve();
      });
    }
  });
  const t1 = now();
  await exited;
  await sleep(tailMs);
  v.stopCapture();
  const gaps = [];
  let longestGapMs = 0;
  for (let i = 1; i < times.length; i++) {
    const gap = times[i] - times[i - 1];
    gaps.push(gap);
    if (times[i] >= t0 && times[i - 1] <= t1 + 100) longestGapMs = Math.max(longestGapMs, gap);
  }
  gaps.sort((a, b) => a - b);
  const { seen, error } = patternFramesInOrder(Buffer.concat(chunks), channels);
  report({
    busyMs: t1 - t0, longestGapMs, typicalGapMs: gaps[gaps.length >> 1], frames: signal.length / (2 * channels), seen, error,
  });
};

// RSS, threads and fds before, during and after a long capture, then after
// many start-stop cycles.
scenarios.memory = async ({ seconds, sampleEveryS, cycles }) => {
  await warmPool();
  let calls = 0;
  let work = 0;
  let firstCall = null;
  const v = velora((buf) => {
    calls++;
    work += sumAbs(buf);
    if (firstCall) firstCall();
  });
  const samples = [];
  const sample = (label) => {
    global.gc();
    const { heapTotal, heapUsed, external } = process.memoryUsage();
    samples.push({ label, t: now(), rss: rssBytes(), heapTotal, heapUsed, external, threads: threadCount(), fds: fdCount(),
      calls });
  };
  sample('before');
  const baseline = threadCount();
  v.startCapture();
  const t0 = now();
  while (now() - t0 < seconds * 1000) {
    await sleep(Math.min(sampleEveryS * 1000, seconds * 1000 - (now() - t0)));
    sample('during');
  }
  v.stopCapture();
  await waitThreads(baseline, 5000);
  await sleep(200);
  sample('after run');
  let notEnded = 0;
  for (let n = 0; n < cycles; n++) {
    // Each cycle waits for one delivery, so that the pump runs every time.
    const delivered = new Promise((resolve) => {
      firstCall = resolve;
      setTimeout(resolve, 500);
    });
    v.startCapture();
    await delivered;
    firstCall = null;
    v.stopCapture();
    if ((await waitThreads(baseline, 5000)) === null) notEnded++;
    if ((n + 1) % Math.max(1, Math.round(cycles / 10)) === 0 && n + 1 < cycles) sample(`cycle ${n + 1}`);
  }
  await sleep(200);
  sample('after cycles');
  report({ samples, notEnded, cycles, calls, worked: work > 0 });
};

const [name, json] = process.argv.slice(2);
if (!scenarios[name]) {
  console.error(`unknown scenario '${name}'`);
  process.exit(2);
}
scenarios[name](JSON.parse(json || '{}')).then(
  () => process.exit(0),
  (err) => {
    console.error(err.stack);
    process.exit(1);
  },
);
