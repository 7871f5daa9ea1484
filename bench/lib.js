'use strict';
// Shared pieces of the benchmark: the private sound server, child scenarios,
// process accounting from /proc, the signals played and small statistics.
const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');

const REPO = path.resolve(__dirname, '..');
const { runChild, soundServerIn } = require('../test/support');
const { pacatPlayer } = require('../test/fixtures/pattern');
// BENCH_MODULE measures another build of the module.
const modulePath = process.env.BENCH_MODULE ? path.resolve(process.env.BENCH_MODULE)
  : path.join(REPO, 'build', 'Release', 'velora.node');
const CLK_TCK = Number(execFileSync('getconf', ['CLK_TCK'], { encoding: 'utf8' }).trim()) || 100;

// The server in VELORA_SOUND_DIR; `start` replaces whatever ran there.
function soundServer(dir = process.env.VELORA_SOUND_DIR) {
  if (!dir) throw new Error('VELORA_SOUND_DIR is not set');
  const server = soundServerIn(dir);
  const script = server.script;
  const clientEnv = () => ({ ...process.env, ...server.clientEnv() });
  return {
    dir,
    // A start now and then fails on a loaded machine; one bad start should
    // not end a long run.
    start({ rate = 48000, channels = 2 } = {}) {
      for (let attempt = 1; ; attempt++) {
        try {
          script('start', '--rate', String(rate), '--channels', String(channels));
          return;
        } catch (err) {
          if (attempt === 3) throw err;
        }
      }
    },
    stop() {
      script('stop');
    },
    addSink(name, { rate = 48000, channels = 2 } = {}) {
      script('add-sink', name, '--rate', String(rate), '--channels', String(channels));
    },
    clientEnv,
    pid() {
      return Number(fs.readFileSync(path.join(dir, 'server.pid'), 'utf8').trim());
    },
    defaultSink() {
      return execFileSync('pactl', ['get-default-sink'], { env: clientEnv(), encoding: 'utf8' }).trim();
    },
    // A player must use the sink's own channel map, or the server remixes
    // (reorders) the channels on the way.
    sinkChannelMap() {
      const name = this.defaultSink();
      const sinks = JSON.parse(execFileSync('pactl', ['-f', 'json', 'list', 'sinks'], { env: clientEnv(), encoding: 'utf8' }));
      return sinks.find((x) => x.name === name).channel_map;
    },
  };
}

// User and system CPU seconds of a process, all its threads included.
function procCpu(pid) {
  const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
  const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
  // Fields 14 and 15 of stat(5); the slice starts at field 3.
  return { user: Number(fields[11]) / CLK_TCK, system: Number(fields[12]) / CLK_TCK };
}

const taskIds = (pid = 'self') => fs.readdirSync(`/proc/${pid}/task`);
const threadCount = (pid = 'self') => taskIds(pid).length;

// Per thread of a process: CPU time (ns) and timeslices, the first and third
// fields of schedstat. A timeslice is one turn on a CPU, so a thread that
// sleeps and is woken counts one per wake-up.
function threadStats(pid = 'self') {
  const out = new Map();
  for (const tid of taskIds(pid)) {
    try {
      const [cpuNs, , slices] = fs.readFileSync(`/proc/${pid}/task/${tid}/schedstat`, 'utf8').trim().split(/\s+/).map(Number);
      out.set(tid, { cpuNs, slices });
    } catch {} // ended meanwhile
  }
  return out;
}

// What each thread did between two threadStats() readings, summed by the
// role that `roleOf(tid)` gives it: { role: { cpuNs, slices, threads } }.
function threadDelta(before, after, roleOf) {
  const roles = {};
  for (const [tid, b] of after) {
    const a = before.get(tid) || { cpuNs: 0, slices: 0 };
    const r = (roles[roleOf(tid)] ||= { cpuNs: 0, slices: 0, threads: 0 });
    r.cpuNs += b.cpuNs - a.cpuNs;
    r.slices += b.slices - a.slices;
    r.threads++;
  }
  return roles;
}
const fdCount = (pid = 'self') => fs.readdirSync(`/proc/${pid}/fd`).length;
const rssBytes = (pid = 'self') => {
  const m = /VmRSS:\s+(\d+) kB/.exec(fs.readFileSync(`/proc/${pid}/status`, 'utf8'));
  return m ? Number(m[1]) * 1024 : NaN;
};

// Runs one scenario of child.js in its own Node. The module's log lines go to
// the child's C stdout, which a pipe buffers until exit; results come back on
// fd 3 as JSON lines.
async function runScenario(name, args, { env = process.env, timeoutMs = 60000, nodeArgs = [] } = {}) {
  const out = await runChild([...nodeArgs, path.join(__dirname, 'child.js'), name, JSON.stringify(args)],
    { env, timeoutMs, label: name });
  if (out.code !== 0) {
    throw new Error(`${name} exited with ${out.code ?? out.signal}\nstdout: ${out.stdout.slice(-2000)}\nstderr: ${out.stderr}`);
  }
  return out;
}

// `frames` of a 440 Hz sine, the same on every channel.
function toneFrames({ rate, channels, frames, hz = 440 }) {
  const out = Buffer.alloc(frames * channels * 2);
  // A whole number of periods per second keeps a looped second free of clicks.
  const step = (2 * Math.PI * Math.round(hz)) / rate;
  for (let i = 0; i < frames; i++) {
    const v = Math.round(Math.sin(i * step) * 12000);
    for (let c = 0; c < channels; c++) out.writeInt16LE(v, (i * channels + c) * 2);
  }
  return out;
}

// A continuous sine tone into the default sink until stop() is called; fed
// under back-pressure, so pacat takes it at the sink's pace.
// `latencyMsec`: the player's buffer, which decides the fragments the sink
// renders and so the sizes the monitor hands out.
function playTone({ env, rate = 48000, channels = 2, channelMap, hz = 440, device, latencyMsec }) {
  const player = pacatPlayer({ rate, channels, channelMap, env, device, latencyMsec });
  const chunk = toneFrames({ rate, channels, frames: rate, hz }); // one second per write
  let stopped = false;
  const feed = () => {
    while (!stopped && player.stdin.write(chunk)) {
      // until the pipe is full
    }
  };
  player.stdin.on('drain', feed);
  feed();
  return {
    pid: player.pid,
    stop() {
      stopped = true;
      return new Promise((resolve) => {
        if (player.exitCode !== null || player.signalCode !== null) return resolve();
        player.once('exit', () => resolve());
        player.kill('SIGTERM');
      });
    },
  };
}

const sorted = (xs) => [...xs].sort((a, b) => a - b);
function quantile(xs, q) {
  const s = sorted(xs);
  if (!s.length) return NaN;
  // Nearest rank: below 100 values, p99 is the largest.
  const rank = Math.max(1, Math.ceil(q * s.length));
  return s[rank - 1];
}
const median = (xs) => {
  const s = sorted(xs);
  if (!s.length) return NaN;
  const m = s.length >> 1;
  return s.length % 2 ? s[m] : (s[m - 1] + s[m]) / 2;
};
const max = (xs) => (xs.length ? Math.max(...xs) : NaN);

const envNumber = (name, fallback) => {
  const v = process.env[name];
  if (v === undefined || v === '') return fallback;
  const n = Number(v);
  if (!Number.isFinite(n) || n < 0) throw new Error(`${name} must be a non-negative number, not '${v}'`);
  return n;
};

module.exports = {
  REPO, modulePath, soundServer, procCpu, taskIds, threadCount, threadStats, threadDelta, fdCount, rssBytes, runScenario,
  playTone, toneFrames,
  quantile, median, max, envNumber, CLK_TCK,
};
