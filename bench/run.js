'use strict';
// Runs every measurement against the private sound server of
// VELORA_SOUND_DIR (started by run.sh) and prints one table. Durations and
// counts come from BENCH_* variables; see README.md for their defaults.
const { execFileSync, spawnSync } = require('node:child_process');
const os = require('node:os');
const path = require('node:path');
const {
  soundServer, procCpu, runScenario, playTone, quantile, median, max, envNumber, REPO, modulePath,
} = require('./lib');

// RATExCHANNELS
function parseFormat(text) {
  const [rate, channels] = text.trim().split('x').map(Number);
  return { rate, channels };
}

const config = {
  cpuRounds: Math.max(1, Math.round(envNumber('BENCH_CPU_ROUNDS', 8))),
  cpuRoundSeconds: envNumber('BENCH_CPU_ROUND_SECONDS', 4),
  cpuFormats: (process.env.BENCH_CPU_FORMATS || '44100x2,48000x2,192000x8').split(',').map(parseFormat),
  // Keys of the sides to measure (velora, empty, stream, native, stream16,
  // streamObject, streamF32, streamFrames, streams2, streamsX16, streams2sinks, app,
  // parec10, parecDefault, floor); other builds and packages always.
  cpuSides: process.env.BENCH_CPU_SIDES ? process.env.BENCH_CPU_SIDES.split(',') : null,
  packetSeconds: envNumber('BENCH_PACKET_SECONDS', 5),
  packetRates: (process.env.BENCH_PACKET_RATES || '44100,48000,96000').split(',').map(Number),
  packetPlayerLatencies: (process.env.BENCH_PACKET_PLAYER_LATENCIES || '10,25,50').split(',').map(Number),
  // Other builds, comma-separated; the latency step takes the first.
  compareModules: (process.env.BENCH_COMPARE_MODULE || '').split(',').filter(Boolean).map((m) => path.resolve(m)),
  // Other checkouts of the package (a root with lib/ and build/Release/),
  // whose streams and captures are measured beside this one's.
  comparePackages: (process.env.BENCH_COMPARE_PACKAGE || '').split(',').filter(Boolean).map((m) => path.resolve(m)),
  clicks: Math.max(1, Math.round(envNumber('BENCH_CLICKS', 50))),
  clickSpacingMs: envNumber('BENCH_CLICK_SPACING_MS', 200),
  latencySessions: Math.max(1, Math.round(envNumber('BENCH_LATENCY_SESSIONS', 10))),
  latencyPlayerMsec: envNumber('BENCH_LATENCY_PLAYER_MSEC', 10),
  cycles: Math.max(1, Math.round(envNumber('BENCH_CYCLES', 50))),
  cycleRunMs: envNumber('BENCH_CYCLE_RUN_MS', 200),
  throughputSeconds: envNumber('BENCH_THROUGHPUT_SECONDS', 10),
  formats: (process.env.BENCH_FORMATS || '48000x2,48000x8,96000x2,96000x8,192000x2,192000x6,192000x8')
    .split(',')
    .map(parseFormat),
  memorySeconds: envNumber('BENCH_MEMORY_SECONDS', 300),
  memorySampleSeconds: envNumber('BENCH_MEMORY_SAMPLE_SECONDS', 30),
  memoryCycles: Math.round(envNumber('BENCH_MEMORY_CYCLES', 1000)),
  queueMinTime: envNumber('BENCH_QUEUE_MIN_TIME', 0.5),
  queueBench: process.env.BENCH_QUEUE_BINARY || '',
  setupBench: process.env.BENCH_SETUP_BINARY || '',
  wakeBench: process.env.BENCH_WAKE_BINARY || '',
  syscallSeconds: envNumber('BENCH_SYSCALL_SECONDS', 4),
  syscallRounds: Math.max(1, Math.round(envNumber('BENCH_SYSCALL_ROUNDS', 3))),
  wakeRounds: Math.max(1, Math.round(envNumber('BENCH_WAKE_ROUNDS', 3))),
  wakePackets: Math.max(10, Math.round(envNumber('BENCH_WAKE_PACKETS', 500))),
  poolJobs: Math.max(1, Math.round(envNumber('BENCH_POOL_JOBS', 64))),
  poolBusyMs: envNumber('BENCH_POOL_BUSY_MS', 1500),
  ceilingSeconds: envNumber('BENCH_CEILING_SECONDS', 3),
  // The stream's latency choices measured in the latency step and, beyond
  // the default one, in the CPU step at 48 kHz.
  latencyHints: (process.env.BENCH_LATENCY_HINTS ?? 'interactive,balanced,playback').split(',').filter(Boolean),
  only: (process.env.BENCH_ONLY || 'queue,wakes,syscalls,packets,cpu,latency,startstop,pool,memory,throughput,ceiling').split(','),
};
// Growth above this, in bytes, between the compared RSS figures is a leak.
const RSS_TOLERANCE = envNumber('BENCH_RSS_TOLERANCE_MIB', 4) * 1024 * 1024;

// Columns: velora, parec --latency-msec=10, parec at its default buffer, and
// the script-side floor (a Node timer doing the callback's work, no capture).
const COLUMNS = ['velora', 'parec --latency-msec=10', 'parec (default buffer)', 'Node 10 ms timer (floor)'];
// A build to compare with, beside this one.
config.compareModule = config.compareModules[0] || '';
const labelOf = (file) => `velora, ${path.relative(REPO, file) || file}`;
if (config.compareModule) COLUMNS.splice(1, 0, labelOf(config.compareModule));
const rows = [];
const row = (measure, cells, note = '') => {
  const c = Array.isArray(cells) ? cells : [cells];
  rows.push([measure, ...COLUMNS.map((_, i) => c[i] ?? ''), note]);
};
const section = (title) => rows.push([title]);
const log = (text) => process.stderr.write(`[bench ${new Date().toISOString().slice(11, 19)}] ${text}\n`);
const ms = (x, digits = 1) => (Number.isFinite(x) ? `${x.toFixed(digits)} ms` : 'n/a');
const mib = (b) => `${(b / 1048576).toFixed(1)} MiB`;
const droppedIn = (stdout) => {
  let n = 0;
  for (const m of stdout.matchAll(/node-velora, (\d+) packets dropped/g)) n += Number(m[1]);
  return n;
};

const server = soundServer();
server.start();
let clientEnv = server.clientEnv();
let sink = server.defaultSink();

async function queue() {
  if (!config.queueBench) {
    row('queue benchmark', 'not built', 'BENCH_QUEUE_BINARY unset');
    return;
  }
  log('queue benchmark');
  const out = execFileSync(config.queueBench, [`--benchmark_min_time=${config.queueMinTime}`, '--benchmark_format=json'],
    { encoding: 'utf8', stdio: ['ignore', 'pipe', 'ignore'] });
  const labels = {
    BM_PushPeekPop: 'push+peek+copy+pop, 1 thread',
    BM_PushSilencePeekPop: 'push silence+peek+copy+pop, 1 thread',
    BM_ProducerConsumer: 'producer → consumer, 2 threads',
  };
  section('Pump: PacketQueue (Google Benchmark, per packet)');
  for (const b of JSON.parse(out).benchmarks) {
    const [fn, size] = b.name.split('/');
    const perPacket = fn === 'BM_ProducerConsumer' ? b.real_time : b.cpu_time;
    row(`${labels[fn] || fn}, ${size} B`, `${perPacket.toFixed(0)} ns`,
      `${(b.items_per_second / 1e6).toFixed(2)} M packets/s`);
  }
}

// Tables of their own: packet sizes, and CPU per format, a row per side.
const tables = [];
const digits = (x, d = 2) => (Number.isFinite(x) ? x.toFixed(d) : 'n/a');
// Median [lowest–highest] of the rounds.
const spread = (xs, d = 2) => (xs.length ? `${digits(median(xs), d)} [${digits(Math.min(...xs), d)}–${digits(Math.max(...xs), d)}]` : 'n/a');
// A second sink for two streams on two sinks, at the format of the first.
const OTHER_SINK = 'velora_other';

// What the threads of each side are, as child.js names them.
const threadRoles = [
  ['script', 'script thread'],
  ['pool', 'libuv pool'],
  ['module', "velora's threads"],
  ['parec', 'parec'],
  ['node', "Node's other threads"],
];

// The sides measured at a format, in the order of their rows.
function cpuSidesFor({ rate, channels }) {
  const main = rate === 48000 && channels === 2;
  const sides = [{ key: 'velora', label: 'velora (class)', args: { side: 'module' } }];
  config.compareModules.forEach((file, i) => sides.push({ key: i ? `compare${i}` : 'compare', label: `${labelOf(file)} (class)`,
    args: { side: 'module', module: file } }));
  if (main) sides.push({ key: 'empty', label: 'velora (class), empty callback', args: { side: 'module', work: 'none' } });
  sides.push({ key: 'stream', label: 'stream, device format', args: { side: 'stream', streams: [{ device: sink }] } });
  sides.push({ key: 'native', label: 'device module capture, no lib/', args: { side: 'native', streams: [{ device: sink }] } });
  for (const hint of config.latencyHints.filter((h) => h !== 'interactive')) {
    const latencyHint = /^\d+$/.test(hint) ? Number(hint) : hint;
    sides.push({ key: `latency:${hint}`, label: `stream, latencyHint ${hint}`, args: { side: 'stream', streams: [{ device: sink, latencyHint }] } });
  }
  config.comparePackages.forEach((repo, i) => {
    const label = path.relative(REPO, repo) || repo;
    sides.push({ key: `pstream${i}`, label: `stream, ${label}`, args: { side: 'stream', repo, streams: [{ device: sink }] } });
    sides.push({ key: `pnative${i}`, label: `device module capture, ${label}`, args: { side: 'native', repo, streams: [{ device: sink }] } });
  });
  if (main) {
    sides.push({ key: 'stream16', label: 'stream, 16 kHz mono', args: { side: 'stream', streams: [{ device: sink, sampleRate: 16000, channels: 1 }] } });
    sides.push({ key: 'streamObject', label: 'stream, objectMode', args: { side: 'stream', streams: [{ device: sink, objectMode: true }] } });
    sides.push({ key: 'streamF32', label: "stream, sampleFormat 'f32'", args: { side: 'stream', streams: [{ device: sink, sampleFormat: 'f32' }] } });
    sides.push({ key: 'streamFrames', label: 'stream, framesPerChunk 480', args: { side: 'stream', streams: [{ device: sink, framesPerChunk: 480 }] } });
    sides.push({ key: 'streams2', label: 'two streams, same sink', args: { side: 'stream', streams: [{ device: sink }, { device: sink }] } });
    sides.push({ key: 'streamsX16', label: 'sixteen streams, same sink', args: { side: 'stream', streams: Array.from({ length: 16 }, () => ({ device: sink })) } });
    sides.push({ key: 'streams2sinks', label: 'two streams, two sinks', args: { side: 'stream', streams: [{ device: sink }, { device: OTHER_SINK }] } });
    // The tone's player's pid is known once it plays: filled in per round.
    sides.push({ key: 'app', label: 'stream of one application (the tone\'s player)', args: { side: 'stream', streams: [{ application: null }] } });
  }
  sides.push({ key: 'parec10', label: 'parec --latency-msec=10', args: { side: 'parec', latencyMsec: 10 } });
  if (main) sides.push({ key: 'parecDefault', label: 'parec (default buffer)', args: { side: 'parec' } });
  sides.push({ key: 'floor', label: 'Node 10 ms timer (floor)', args: { side: 'floor' } });
  const always = (key) => /^(compare|pstream|pnative|latency:)/.test(key);
  return config.cpuSides ? sides.filter((s) => config.cpuSides.includes(s.key) || always(s.key)) : sides;
}

// CPU and wake-ups per second of steady audio at one format: every side once
// per round, the order rotated each round, so that the machine's noise falls
// on all of them; figures are medians over the rounds with their range.
async function cpuAt({ rate, channels }) {
  const sides = cpuSidesFor({ rate, channels });
  const main = sides.some((s) => s.key === 'streams2sinks');
  if (main) server.addSink(OTHER_SINK, { rate, channels });
  const rounds = {};
  for (const s of sides) rounds[s.key] = [];
  const map = server.sinkChannelMap();
  const tones = [playTone({ env: clientEnv, rate, channels, channelMap: map })];
  if (main) tones.push(playTone({ env: clientEnv, rate, channels, channelMap: map, device: OTHER_SINK }));
  const serverPid = server.pid();
  try {
    for (let n = 0; n < config.cpuRounds; n++) {
      const order = sides.map((_, i) => sides[(i + n) % sides.length]);
      for (const s of order) {
        log(`cpu ${rate} Hz × ${channels} ch, round ${n + 1}/${config.cpuRounds}: ${s.key}, ${config.cpuRoundSeconds} s`);
        const s0 = procCpu(serverPid);
        const args = s.key === 'app' ? { ...s.args, streams: [{ application: tones[0].pid }] } : s.args;
        const { reports: [r] } = await runScenario('cpu', { ...args, seconds: config.cpuRoundSeconds, sink, rate, channels }, {
          env: clientEnv, timeoutMs: config.cpuRoundSeconds * 1000 + 30000,
        });
        const s1 = procCpu(serverPid);
        const slices = Object.values(r.roles).reduce((a, x) => a + x.slices, 0);
        const roles = {};
        for (const [role, x] of Object.entries(r.roles)) {
          roles[role] = { msPerS: x.cpuNs / 1e6 / r.wall, perPacket: x.slices / r.calls, threads: x.threads };
        }
        rounds[s.key].push({
          msPerS: ((r.cpu.user + r.cpu.system + r.childCpu.user + r.childCpu.system) * 1000) / r.wall,
          user: ((r.cpu.user + r.childCpu.user) * 1000) / r.wall,
          system: ((r.cpu.system + r.childCpu.system) * 1000) / r.wall,
          wakePerPacket: slices / r.calls,
          wakePerS: slices / r.wall,
          callsPerS: r.calls / r.wall,
          usPerCall: ((r.cpu.user + r.cpu.system + r.childCpu.user + r.childCpu.system) * 1e6) / r.calls,
          kframesPerS: r.bytes / (2 * channels) / r.wall / 1000,
          serverMsPerS: ((s1.user + s1.system - s0.user - s0.system) * 1000) / r.wall,
          worked: s.args.work === 'none' || r.sum,
          roles,
        });
      }
    }
  } finally {
    for (const t of tones) await t.stop();
  }
  // Per round, a side against another measured in the same round.
  const ratio = (a, b) => rounds[a].map((x, i) => x.msPerS / rounds[b][i].msPerS);
  const header = ['Side', 'CPU ms/s', '÷ floor', 'user / system ms/s', 'wake-ups per packet',
    ...threadRoles.map(([, label]) => `${label}: ms/s, wake-ups/packet (medians)`), 'calls/s', 'kframes/s', 'server ms/s (not counted)'];
  const body = sides.map((s) => {
    const xs = rounds[s.key];
    const of = (f) => xs.map(f);
    return [
      s.label, spread(of((x) => x.msPerS)), s.key === 'floor' ? '1' : spread(ratio(s.key, 'floor')),
      `${digits(median(of((x) => x.user)))} / ${digits(median(of((x) => x.system)))}`,
      spread(of((x) => x.wakePerPacket)),
      ...threadRoles.map(([role]) => (xs.some((x) => x.roles[role])
        ? `${digits(median(of((x) => x.roles[role]?.msPerS ?? 0)))}, ${digits(median(of((x) => x.roles[role]?.perPacket ?? 0)))}` : '-')),
      digits(median(of((x) => x.callsPerS)), 1), digits(median(of((x) => x.kframesPerS)), 1),
      digits(median(of((x) => x.serverMsPerS))) + (xs.every((x) => x.worked) ? '' : ' (a side saw no signal)'),
    ];
  });
  const notes = [];
  const against = (a, b, text) => {
    if (rounds[a] && rounds[b]) notes.push(`${text}: ${spread(ratio(a, b))}`);
  };
  against('velora', 'parec10', 'velora ÷ parec --latency-msec=10, per round');
  config.compareModules.forEach((file, i) => against(i ? `compare${i}` : 'compare', 'velora', `${labelOf(file)} ÷ velora, per round`));
  against('stream', 'velora', 'stream ÷ class, per round');
  against('stream', 'native', 'stream ÷ its device module capture, per round');
  config.comparePackages.forEach((repo, i) => {
    const label = path.relative(REPO, repo) || repo;
    against(`pstream${i}`, 'stream', `stream of ${label} ÷ stream, per round`);
    against(`pstream${i}`, `pnative${i}`, `stream of ${label} ÷ its device module capture, per round`);
    against(`pstream${i}`, 'floor', `stream of ${label} ÷ floor, per round`);
  });
  for (const hint of config.latencyHints) against(`latency:${hint}`, 'floor', `latencyHint ${hint} stream ÷ floor, per round`);
  against('streamObject', 'stream', 'objectMode stream ÷ stream, per round');
  against('streamF32', 'stream', "'f32' stream ÷ stream, per round");
  against('streamFrames', 'stream', 'framesPerChunk stream ÷ stream, per round');
  against('streams2', 'stream', 'two streams on the same sink ÷ one stream, per round');
  against('streamsX16', 'stream', 'sixteen streams on the same sink ÷ one stream, per round');
  against('streams2sinks', 'stream', 'two streams on two sinks ÷ one stream, per round');
  against('stream16', 'stream', '16 kHz mono stream ÷ device-format stream, per round');
  against('app', 'stream', 'stream of one application ÷ device-format stream, per round');
  // The stream's goals, each a ratio per round with its median held to the
  // limit; where an option moves work into the sound server (its
  // conversion), the server's CPU is counted on both sides.
  const withServer = (a, b) => rounds[a].map((x, i) => (x.msPerS + x.serverMsPerS) /
    (rounds[b][i].msPerS + rounds[b][i].serverMsPerS));
  const goal = (text, xs, limit) => {
    if (xs) notes.push(`goal: ${text} ≤ ${limit}: ${spread(xs)}, ${median(xs) <= limit ? 'met' : 'not met'}`);
  };
  const has = (...keys) => keys.every((k) => rounds[k]);
  if (has('stream', 'floor')) goal('stream ÷ floor', ratio('stream', 'floor'), rate === 48000 && channels === 2 ? 1.3 : 1.2);
  if (has('stream', 'native')) goal('stream ÷ its device module capture', ratio('stream', 'native'), 1.25);
  if (has('streamsX16', 'stream')) goal('sixteen streams on the same sink ÷ one stream', ratio('streamsX16', 'stream'), 3);
  if (has('latency:balanced', 'floor')) goal("latencyHint 'balanced' (20 ms) stream ÷ floor", ratio('latency:balanced', 'floor'), 0.85);
  for (const [key, text] of [['streamObject', 'objectMode'], ['streamFrames', 'framesPerChunk']])
    if (has(key, 'stream')) goal(`${text} stream ÷ stream`, ratio(key, 'stream'), 1.1);
  for (const [key, text] of [['stream16', '16 kHz mono'], ['streamF32', "'f32'"]])
    if (has(key, 'stream')) goal(`${text} stream ÷ stream, the server's CPU counted`, withServer(key, 'stream'), 1.1);
  if (rounds.empty) {
    const e = rounds.empty;
    notes.push(`empty callback: ${digits(median(e.map((x) => x.callsPerS)), 1)} calls/s, process CPU per call ` +
      `${spread(e.map((x) => x.usPerCall), 1)} µs (every sample read: ${spread(rounds.velora.map((x) => x.usPerCall), 1)} µs)`);
  }
  tables.push({
    title: `CPU per second of audio, ${rate} Hz × ${channels} ch, a 440 Hz tone playing, every sample read: median [range] of ` +
      `${config.cpuRounds} rounds of ${config.cpuRoundSeconds} s per side, sides interleaved, from 1 s after each start`,
    header, body, notes,
  });
}

async function cpu() {
  for (const f of config.cpuFormats) {
    const own = !(f.rate === 48000 && f.channels === 2);
    if (own) {
      server.start(f);
      clientEnv = server.clientEnv();
      sink = server.defaultSink();
    }
    try {
      await cpuAt(f);
    } finally {
      // A fresh server at the default format: also drops the added sink.
      server.start({ rate: 48000, channels: 2 });
      clientEnv = server.clientEnv();
      sink = server.defaultSink();
    }
  }
}

// What the class's hand-offs between threads cost with nothing else done
// (bench/cpp/wake_bench.cc), against one thread sleeping 10 ms per packet as
// the floor's timer does: the part of the CPU that the delivery contract
// fixes on this machine.
async function wakes() {
  if (!config.wakeBench) {
    row('wake-up benchmark', 'not built', 'BENCH_WAKE_BINARY unset');
    return;
  }
  const runs = [];
  for (let n = 0; n < config.wakeRounds; n++) {
    log(`wake-ups: round ${n + 1}/${config.wakeRounds}, ${config.wakePackets} packets per pattern`);
    runs.push(JSON.parse(execFileSync(config.wakeBench, [String(config.wakePackets)], { encoding: 'utf8' })));
  }
  const of = (role, key) => runs.map((r) => r[role][key]);
  const total = (key) => runs.map((r) => r.capture[key] + r.pool[key] + r.loop[key]);
  const body = [
    ['one thread, 10 ms sleeps (the floor\'s timer)', 'the thread', spread(of('floor', 'cpuUs'), 1), spread(of('floor', 'wakeUps'))],
    ['the class\'s hand-offs', 'capture thread: 10 ms sleep, event set', spread(of('capture', 'cpuUs'), 1), spread(of('capture', 'wakeUps'))],
    ['', 'pool of 4: event wait, eventfd write, next turn', spread(of('pool', 'cpuUs'), 1), spread(of('pool', 'wakeUps'))],
    ['', 'loop: epoll, eventfd read, turn queued', spread(of('loop', 'cpuUs'), 1), spread(of('loop', 'wakeUps'))],
    ['', 'all three', spread(total('cpuUs'), 1), spread(total('wakeUps'))],
  ];
  const extra = runs.map((r) => r.capture.cpuUs + r.pool.cpuUs + r.loop.cpuUs - r.floor.cpuUs);
  tables.push({
    title: `Thread hand-offs alone, no audio and no script (bench/cpp/wake_bench): median [range] of ${config.wakeRounds} runs of ` +
      `${config.wakePackets} packets per pattern`,
    header: ['Pattern', 'thread', 'CPU µs per packet', 'wake-ups per packet'],
    body,
    notes: [`the class's hand-offs less the floor's: ${spread(extra, 1)} µs per packet, ${spread(extra.map((x) => x / 10), 2)} ms/s at 100 packets/s`],
  });
}

// System calls per packet of the class, by call, each build in turn while a
// tone plays: strace follows every thread of a capturing process for a
// while. Slower under strace, but the counts per packet are what they are.
async function syscalls() {
  const { runChild } = require('../test/support');
  const fs = require('node:fs');
  const builds = [{ label: 'velora', module: modulePath }, ...config.compareModules.map((file) => ({ label: labelOf(file), module: file }))];
  const tone = playTone({ env: clientEnv });
  const counts = builds.map(() => []);
  const seconds = config.syscallSeconds;
  const out = path.join(server.dir, 'strace.txt');
  try {
    for (let n = 0; n < config.syscallRounds; n++) {
      for (const [i, b] of builds.entries()) {
        log(`syscalls: ${b.label}, round ${n + 1}/${config.syscallRounds}, ${seconds} s`);
        let pid = 0;
        const done = runChild([path.join(__dirname, 'child.js'), 'cpu', JSON.stringify({
          side: 'module', module: b.module, seconds: seconds + 2, warmupS: 1, work: 'sum', rate: 48000, channels: 2,
        })], { env: clientEnv, timeoutMs: seconds * 1000 + 60000, label: 'syscalls', onSpawn: (c) => (pid = c.pid) });
        await new Promise((resolve) => setTimeout(resolve, 1500));
        // timeout's own status (124) is how this ends.
        spawnSync('timeout', ['-s', 'INT', String(seconds), 'strace', '-f', '-qq', '-o', out, '-p', String(pid)],
          { stdio: 'ignore' });
        const { reports: [r] } = await done;
        const calls = {};
        for (const line of fs.readFileSync(out, 'utf8').split('\n')) {
          const m = /^\d+\s+(?:\d+:\d+:\d+\.\d+\s+)?([a-z_0-9]+)\(/.exec(line);
          if (m) calls[m[1]] = (calls[m[1]] || 0) + 1;
        }
        // The child's own count of deliveries, at its rate, over strace's window.
        const packets = (r.calls / r.wall) * seconds;
        counts[i].push(Object.fromEntries(Object.entries(calls).map(([k, v]) => [k, v / packets])));
      }
    }
  } finally {
    await tone.stop();
    fs.rmSync(out, { force: true });
  }
  const names = [...new Set(counts.flatMap((rs) => rs.flatMap((x) => Object.keys(x))))]
    .filter((k) => counts.some((rs) => median(rs.map((x) => x[k] || 0)) >= 0.05)).sort();
  const body = names.map((k) => [k, ...counts.map((rs) => digits(median(rs.map((x) => x[k] || 0))))]);
  body.push(['all', ...counts.map((rs) => digits(median(rs.map((x) => Object.values(x).reduce((a, v) => a + v, 0)))))]);
  tables.push({
    title: `System calls per delivered packet of the class, 48 kHz × 2 ch, a tone playing, every thread of the process: median of ` +
      `${config.syscallRounds} rounds of ${seconds} s under strace -f per build (calls under 0.05 per packet left out)`,
    header: ['system call', ...builds.map((b) => b.label)],
    body,
    notes: [],
  });
}

// Calls per second and packet sizes of the class at each rate, with players
// of several buffer sizes (the player's buffer decides the sink's render
// size, and so the fragments of its monitor).
async function packets() {
  const builds = [{ label: 'velora', module: modulePath }, ...config.compareModules.map((file) => ({ label: labelOf(file), module: file }))];
  const body = [];
  try {
    for (const rate of config.packetRates) {
      server.start({ rate, channels: 2 });
      clientEnv = server.clientEnv();
      sink = server.defaultSink();
      const period = rate / 100;
      for (const latencyMsec of config.packetPlayerLatencies) {
        const tone = playTone({ env: clientEnv, rate, channels: 2, latencyMsec });
        try {
          for (const b of builds) {
            log(`packets ${rate} Hz, player latency ${latencyMsec} ms: ${b.label}, ${config.packetSeconds} s`);
            const { reports: [r] } = await runScenario('cpu', {
              side: 'module', module: b.module, seconds: config.packetSeconds, rate, channels: 2, work: 'none',
            }, { env: clientEnv, timeoutMs: config.packetSeconds * 1000 + 30000 });
            const data = r.sizes.filter(([f]) => f > 0);
            const count = (xs) => xs.reduce((a, [, n]) => a + n, 0);
            const dataPackets = count(data);
            const under = count(data.filter(([f]) => f < period));
            const empty = count(r.sizes.filter(([f]) => f === 0));
            const top = [...data].sort((x, y) => y[1] - x[1]).slice(0, 4).map(([f, n]) => `${f}×${n}`).join(', ');
            body.push([`${rate} Hz`, `${latencyMsec} ms`, b.label, digits(r.calls / r.wall, 1), String(dataPackets), String(empty),
              `${under} (${digits((100 * under) / Math.max(1, dataPackets), 1)} %)`, top,
              data.length ? String(data[data.length - 1][0]) : '-']);
          }
        } finally {
          await tone.stop();
        }
      }
    }
  } finally {
    server.start({ rate: 48000, channels: 2 });
    clientEnv = server.clientEnv();
    sink = server.defaultSink();
  }
  tables.push({
    title: `Packets of the class: ${config.packetSeconds} s per row from 1 s after the start, 2 ch, a tone played by pacat with ` +
      'the given --latency-msec; one period is 10 ms of frames',
    header: ['Rate', 'player latency', 'build', 'calls/s', 'data packets', 'empty packets', 'data packets under one period',
      'most common sizes (frames×packets)', 'largest (frames)'],
    body,
    notes: [],
  });
}

async function latency() {
  const sessions = Math.min(config.latencySessions, config.clicks);
  const perSession = Math.ceil(config.clicks / sessions);
  const hinted = Object.fromEntries(config.latencyHints.map((hint) => [`stream ${hint}`,
    { name: `stream ${hint}`, stream: { latencyHint: /^\d+$/.test(hint) ? Number(hint) : hint } }]));
  const sides = {
    module: { name: 'module' },
    ...(config.compareModule ? { compare: { name: 'compare', module: config.compareModule } } : {}),
    parec10: { name: 'parec10', parec: true, latencyMsec: 10 },
    parecDefault: { name: 'parecDefault', parec: true },
    ...hinted,
  };
  const pairedStreams = Object.fromEntries(Object.keys(hinted).map((k) => [k, []]));
  const names = Object.keys(sides);
  const lat = {};
  const found = {};
  const drift = {};
  for (const k of names) [lat[k], found[k], drift[k]] = [[], 0, 0];
  const paired = [];
  const pairedCompare = [];
  const compareLessModule = [];
  let relative = 0;
  const stream = async (list, label) => {
    log(`latency stream ${label}: ${perSession} clicks, ${list.map((x) => x.name).join(' + ')}`);
    const args = {
      sides: list, sink, clicks: perSession, spacingMs: config.clickSpacingMs, leadInMs: 1000,
      tailMs: list.some((x) => x.parec && !x.latencyMsec) ? 2500 : 1000, playerLatencyMsec: config.latencyPlayerMsec,
    };
    const timeoutMs = perSession * config.clickSpacingMs + 30000;
    return (await runScenario('latency', args, { env: clientEnv, timeoutMs })).reports[0].result;
  };
  for (let n = 0; n < sessions; n++) {
    // Each side alone on a stream of its own, as it would run by itself; the
    // order rotates so that no side always comes first.
    for (let j = 0; j < names.length; j++) {
      const k = names[(j + n) % names.length];
      const r = (await stream([sides[k]], `${n + 1}/${sessions}`))[k];
      for (const l of r.latencies) if (l !== null) lat[k].push(l);
      found[k] += r.found;
      drift[k] = Math.max(drift[k], r.drift);
    }
    // Then velora and parec on the same clicks: the player's delay, which
    // differs from stream to stream, is common to both and cancels.
    const list = [sides.module, ...(sides.compare ? [sides.compare] : []), sides.parec10, ...Object.values(hinted)];
    const r = await stream(list, `${n + 1}/${sessions}, paired`);
    // Per capturing side against parec: its positions move with parec's.
    const rel = { m: [], c: [] };
    for (let i = 0; i < perSession; i++) {
      const [m, p, c] = [r.module, r.parec10, r.compare];
      if (m.latencies[i] !== null && p.latencies[i] !== null) paired.push(m.latencies[i] - p.latencies[i]);
      if (m.offsets[i] !== null && p.offsets[i] !== null) rel.m.push(m.offsets[i] - p.offsets[i]);
      if (c && c.latencies[i] !== null && p.latencies[i] !== null) pairedCompare.push(c.latencies[i] - p.latencies[i]);
      if (c && c.latencies[i] !== null && m.latencies[i] !== null) compareLessModule.push(c.latencies[i] - m.latencies[i]);
      if (c && c.offsets[i] !== null && p.offsets[i] !== null) rel.c.push(c.offsets[i] - p.offsets[i]);
      for (const k of Object.keys(hinted)) {
        const h = r[k];
        if (h.latencies[i] !== null && p.latencies[i] !== null) pairedStreams[k].push(h.latencies[i] - p.latencies[i]);
      }
    }
    for (const xs of Object.values(rel)) if (xs.length) relative = Math.max(relative, Math.max(...xs) - Math.min(...xs));
  }
  const total = sessions * perSession;
  const cells = (f) => names.filter((k) => !hinted[k]).map((k) => f(k));
  section(`Latency, click written → callback holding its first sample (${total} clicks per side, ${config.clickSpacingMs} ms apart, over ${sessions} streams per side)`);
  row('median', cells((k) => ms(median(lat[k]))), `includes the player (pacat --latency-msec=${config.latencyPlayerMsec}, written ≤ 10 ms ahead)`);
  row('p99', cells((k) => ms(quantile(lat[k], 0.99))));
  row('clicks found', cells((k) => `${found[k]}/${total}`), 'each click named by its sample value');
  row('position drift, captured vs played (frames)', cells((k) => String(drift[k])), '0 = no frame lost or added between clicks');
  row('velora − parec 10 ms on the same clicks: median / p99', `${ms(median(paired))} / ${ms(quantile(paired, 0.99))}`,
    `all capturing at once, ${paired.length} clicks; positions agree within ${relative} frames`);
  // The streams have no column of their own: a row each; the default
  // choice's goal beside parec.
  const interactive = pairedStreams['stream interactive'];
  if (interactive && interactive.length) {
    const [m, p] = [median(interactive), quantile(interactive, 0.99)];
    row('goal: default stream − parec 10 ms ≤ 5 ms median, ≤ 10 ms p99', `${ms(m)} / ${ms(p)}`,
      m <= 5 && p <= 10 ? 'met' : 'not met');
  }
  for (const k of Object.keys(hinted)) {
    row(`${k}: median / p99 alone; − parec 10 ms on the same clicks: median / p99`,
      `${ms(median(lat[k]))} / ${ms(quantile(lat[k], 0.99))}; ${ms(median(pairedStreams[k]))} / ${ms(quantile(pairedStreams[k], 0.99))}`,
      `${found[k]}/${total} clicks found alone, drift ${drift[k]} frames; ${pairedStreams[k].length} paired`);
  }
  if (sides.compare) {
    row(`${COLUMNS[1]} − parec 10 ms on the same clicks: median / p99`, `${ms(median(pairedCompare))} / ${ms(quantile(pairedCompare, 0.99))}`,
      `${pairedCompare.length} clicks`);
    row(`${COLUMNS[1]} − velora on the same clicks: median / p99 / lowest`,
      `${ms(median(compareLessModule))} / ${ms(quantile(compareLessModule, 0.99))} / ${ms(Math.min(...compareLessModule))}`,
      `${compareLessModule.length} clicks`);
  }
}

async function startstop() {
  log(`start-stop: ${config.cycles} cycles`);
  const { reports: [r], stdout } = await runScenario('startstop', { cycles: config.cycles, runMs: config.cycleRunMs }, {
    env: clientEnv, timeoutMs: config.cycles * (config.cycleRunMs + 6000) + 30000,
  });
  const ends = (stdout.match(/cbAfter is not running\./g) || []).length;
  let setupMs = [];
  if (config.setupBench) {
    log(`capture thread set-up: ${config.cycles} cycles`);
    const out = execFileSync(config.setupBench, [String(config.cycles)], { env: clientEnv, encoding: 'utf8' });
    setupMs = JSON.parse(out).setupMs;
  }
  section(`Start and stop (${config.cycles} cycles, ${config.cycleRunMs} ms of capture each)`);
  row('startCapture blocks: median / worst', `${ms(median(r.startMs), 2)} / ${ms(max(r.startMs), 2)}`,
    setupMs.length ? `set-up + one 10 ms poll = ${ms(median(setupMs) + 10, 2)} at the medians` : '');
  if (setupMs.length) {
    row('  capture thread set-up, Activate → Start: median / worst', `${ms(median(setupMs), 2)} / ${ms(max(setupMs), 2)}`,
      `${setupMs.length} set-ups, timed in C++ (bench/cpp/setup_bench)`);
  }
  row('stopCapture → thread gone, no callbacks: median / worst', `${ms(median(r.stopMs), 2)} / ${ms(max(r.stopMs), 2)}`,
    `${r.notEnded} runs did not end within 5 s`);
  row('callbacks after stopCapture', String(r.lateCalls),
    `run ends logged: ${ends}/${config.cycles + 1}; threads ${r.threadsBefore} before, ${r.threadsBaseline} after first run`);
}

// Deliveries while other work fills libuv's pool: the pump waits its turn
// behind that work. Once with Node's default pool, once with room for all.
async function pool() {
  const results = [];
  for (const size of [null, config.poolJobs + 4]) {
    log(`pool: ${config.poolJobs} pbkdf2 jobs, UV_THREADPOOL_SIZE=${size ?? 'default'}`);
    const env = { ...clientEnv };
    if (size) env.UV_THREADPOOL_SIZE = String(size);
    else delete env.UV_THREADPOOL_SIZE;
    const { reports: [r], stdout } = await runScenario('pool', { jobs: config.poolJobs, busyMs: config.poolBusyMs }, {
      env, timeoutMs: config.poolBusyMs * 20 + 60000,
    });
    results.push({ size, ...r, dropped: droppedIn(stdout) });
  }
  section(`Thread pool filled by ${config.poolJobs} crypto.pbkdf2 jobs (sized for ${config.poolBusyMs} ms on the default pool), 48 kHz stereo pattern playing`);
  for (const r of results) {
    const lost = r.error ? `pattern broken: ${r.error}` : `${r.seen}/${r.frames} frames in order`;
    row(`UV_THREADPOOL_SIZE=${r.size ?? 'unset (4)'}: longest gap between deliveries`, ms(r.longestGapMs),
      `jobs took ${ms(r.busyMs, 0)}; ${r.dropped} packets dropped; ${lost} (silence skipped); median gap of the run ${ms(r.typicalGapMs)}`);
  }
}

async function throughput() {
  const results = [];
  const one = async (f, blockMs = 0) => {
    server.start(f);
    clientEnv = server.clientEnv();
    const { reports: [r], stdout } = await runScenario('throughput', {
      seconds: config.throughputSeconds, rate: f.rate, channels: f.channels, channelMap: server.sinkChannelMap(), tailMs: 500,
      blockMs,
    }, { env: clientEnv, timeoutMs: config.throughputSeconds * 1000 + blockMs + 60000 });
    return { ...f, ...r, blockMs, dropped: droppedIn(stdout) };
  };
  let control = null;
  try {
    for (const f of config.formats) {
      log(`throughput: ${f.rate} Hz × ${f.channels} ch, ${config.throughputSeconds} s`);
      results.push(await one(f));
    }
    // The last format again with a callback that stalls longer than the ring
    // holds: drops must show, or a pass above would prove nothing.
    const last = config.formats[config.formats.length - 1];
    // The module's queue holds 2 s of the format, or 2 MiB where that is
    // more (README, Design); twice that is sure to overflow it.
    const ringSeconds = Math.max(2, (2 * 1048576) / (last.rate * last.channels * 2));
    const blockMs = Math.round(ringSeconds * 1000 * 2 + 200);
    if (config.throughputSeconds * 1000 > blockMs + 1000) {
      log(`throughput control: ${last.rate} Hz × ${last.channels} ch, callback stalls ${blockMs} ms once`);
      control = await one(last, blockMs);
    }
  } finally {
    server.start({ rate: 48000, channels: 2 });
    clientEnv = server.clientEnv();
    sink = server.defaultSink();
  }
  section(`Throughput: pattern played and checked frame by frame, every sample read (${config.throughputSeconds} s each)`);
  let best = null;
  for (const r of results) {
    // Whole: all played frames arrived in order; the start of a stream may
    // miss a few frames (within 1 %).
    const whole = r.seen >= r.frames * 0.99;
    const ok = r.dropped === 0 && r.error === null && whole && r.frameBytes === r.channels * 2;
    if (ok) best = r;
    const what = ok ? 'ok' : r.dropped ? `${r.dropped} packets dropped` : r.error ? 'pattern broken' : 'frames missing';
    row(`${r.rate} Hz × ${r.channels} ch`, what,
      `${r.seen}/${r.frames} frames in order, ${(r.calls / r.wall).toFixed(0)} calls/s${r.error ? `; ${r.error}` : ''}`);
  }
  row('highest format without a dropped packet', best ? `${best.rate} Hz × ${best.channels} ch` : 'none');
  if (control) {
    const seen = control.dropped > 0 && control.error !== null;
    row(`control: callback stalls ${control.blockMs} ms once at ${control.rate} Hz × ${control.channels} ch`,
      `${control.dropped} packets dropped`,
      `${seen ? 'drops seen by both checks' : 'CHECKS MISSED THE DROPS'}; pattern: ${control.error ?? 'intact'}`);
  }
}

// The ceiling per sink format, s16 and float sinks up to 32 channels at
// 384 kHz, velora and parec on the same monitor at once (bench/throughput.js,
// each format on a private server of its own).
async function ceiling() {
  const { throughputOf, parseFormats, DEFAULT_FORMATS } = require('./throughput');
  const formats = parseFormats(process.env.BENCH_CEILING_FORMATS || DEFAULT_FORMATS);
  const body = [];
  for (const f of formats) {
    log(`ceiling: ${f.channels} ch × ${f.rate} Hz ${f.format}, ${config.ceilingSeconds} s`);
    const r = await throughputOf(f, config.ceilingSeconds);
    const pct = (n) => `${digits((100 * n) / r.played)} %`;
    body.push([`${f.channels} ch × ${f.rate} Hz ${f.format}`, `${(f.rate * f.channels * 2) / 1e6} MB/s`, String(r.played),
      `${r.velora.found} (${pct(r.velora.found)})`, String(r.velora.breaks), `${r.parec.found} (${pct(r.parec.found)})`,
      String(r.parec.breaks), r.alive ? 'yes' : 'NO']);
  }
  tables.push({
    title: `Throughput ceiling per sink format: the pattern played for ${config.ceilingSeconds} s and counted frame by frame, ` +
      'velora (class, 16-bit) and parec (16-bit) on the same monitor at once',
    header: ['Sink format', '16-bit capture', 'frames played', 'velora frames', 'velora breaks', 'parec frames', 'parec breaks',
      'server alive after'],
    body,
    notes: [],
  });
}

async function memory() {
  log(`memory: ${config.memorySeconds} s capture, then ${config.memoryCycles} start-stop cycles`);
  const tone = playTone({ env: clientEnv });
  let r;
  try {
    ({ reports: [r] } = await runScenario('memory', {
      seconds: config.memorySeconds, sampleEveryS: config.memorySampleSeconds, cycles: config.memoryCycles,
    }, { env: clientEnv, nodeArgs: ['--expose-gc'], timeoutMs: config.memorySeconds * 1000 + config.memoryCycles * 6000 + 60000 }));
  } finally {
    await tone.stop();
  }
  const s = r.samples;
  const before = s[0];
  const during = s.filter((x) => x.label === 'during');
  const afterRun = s.find((x) => x.label === 'after run');
  const afterCycles = s.find((x) => x.label === 'after cycles');
  const cycleSamples = s.filter((x) => x.label.startsWith('cycle '));
  // Compared from half-way: the first cycles still place one-off pages
  // (V8, allocator), which a leak would not stop at.
  const halfCycles = cycleSamples.length ? cycleSamples[Math.floor((cycleSamples.length - 1) / 2)] : afterRun;
  const firstDuring = during[0];
  const lastDuring = during[during.length - 1];
  section(`Memory (${config.memorySeconds} s capture sampled every ${config.memorySampleSeconds} s, then ${config.memoryCycles} start-stop cycles; after a full GC)`);
  const fmt = (x) => `${mib(x.rss)}, ${x.threads} thr, ${x.fds} fd`;
  const heap = (x) => `V8 heap ${mib(x.heapTotal)} (${mib(x.heapUsed)} used)`;
  row('before capture', fmt(before), heap(before));
  row('during: first sample / last sample', `${fmt(firstDuring)} / ${fmt(lastDuring)}`,
    `RSS range ${mib(Math.min(...during.map((x) => x.rss)))}–${mib(Math.max(...during.map((x) => x.rss)))}; ${heap(lastDuring)}`);
  row('after the long run', fmt(afterRun), heap(afterRun));
  if (halfCycles !== afterRun) row(`after ${halfCycles.label.slice(6)} cycles`, fmt(halfCycles), heap(halfCycles));
  row(`after ${config.memoryCycles} cycles`, fmt(afterCycles), `${heap(afterCycles)}; ${r.notEnded} cycles did not end`);
  // V8 grows its young generation in steps (up to a cap) when the
  // allocation rate asks for it; that shows in RSS without being held. So the
  // verdict looks at what V8 holds after a GC (heap used) and at the RSS
  // outside the V8 heap, raw RSS being printed above.
  const native = (x) => x.rss - x.heapTotal;
  const growth = (a, b) => ({ native: native(b) - native(a), heap: b.heapUsed - a.heapUsed, rss: b.rss - a.rss });
  const run = growth(firstDuring, lastDuring);
  const later = growth(halfCycles, afterCycles);
  const all = growth(afterRun, afterCycles);
  const problems = [];
  if (afterRun.threads !== before.threads || afterCycles.threads !== before.threads) problems.push('threads');
  if (afterRun.fds !== before.fds || afterCycles.fds !== before.fds) problems.push('fds');
  for (const [what, g] of [['during the run', run], ['over the later cycles', later]]) {
    if (g.native > RSS_TOLERANCE) problems.push(`RSS outside the V8 heap +${mib(g.native)} ${what}`);
    if (g.heap > RSS_TOLERANCE) problems.push(`V8 heap used +${mib(g.heap)} ${what}`);
  }
  if (r.notEnded) problems.push('runs that did not end');
  const signed = (b) => {
    const text = mib(b);
    return text.startsWith('-') && Number(text.split(' ')[0]) !== 0 ? text : `+${text.replace(/^-/, '')}`;
  };
  const g = (x) => `RSS ${signed(x.rss)}, outside V8 ${signed(x.native)}, V8 used ${signed(x.heap)}`;
  row('growth: first to last sample of the run', g(run));
  row('growth: later half of the cycles', g(later));
  row('growth: all cycles', g(all));
  row('verdict', problems.length ? `GROWS: ${problems.join(', ')}` : 'nothing grows',
    `threads and fds back to their count before capture; tolerance ${mib(RSS_TOLERANCE)}`);
}

function printTable() {
  const header = ['Measure', ...COLUMNS, 'Note'];
  const body = rows.filter((r) => r.length > 1);
  const widths = header.map((h, i) => Math.max(h.length, ...body.map((r) => String(r[i]).length)));
  const line = (cells) => `| ${cells.map((c, i) => String(c).padEnd(widths[i])).join(' | ')} |`;
  const rule = `|${widths.map((w) => '-'.repeat(w + 2)).join('|')}|`;
  const out = [line(header), rule];
  for (const r of rows) {
    if (r.length === 1) out.push(line([`**${r[0]}**`, ...header.slice(1).map(() => '')]));
    else out.push(line(r));
  }
  if (body.length) process.stdout.write(out.join('\n') + '\n');
  for (const t of tables) {
    const w = t.header.map((h, i) => Math.max(h.length, ...t.body.map((r) => String(r[i]).length)));
    const l = (cells) => `| ${cells.map((c, i) => String(c).padEnd(w[i])).join(' | ')} |`;
    const lines = [`\n**${t.title}**\n`, l(t.header), `|${w.map((x) => '-'.repeat(x + 2)).join('|')}|`, ...t.body.map(l)];
    if (t.notes.length) lines.push('', ...t.notes.map((n) => `- ${n}`));
    process.stdout.write(lines.join('\n') + '\n');
  }
}

async function main() {
  const version = (cmd, args) => {
    try {
      return execFileSync(cmd, args, { encoding: 'utf8', stdio: ['ignore', 'pipe', 'ignore'] }).split('\n')[0].trim();
    } catch {
      return 'unknown';
    }
  };
  let commit = 'unknown';
  try {
    commit = execFileSync('git', ['-C', REPO, 'rev-parse', '--short', 'HEAD'], { encoding: 'utf8' }).trim();
  } catch {}
  const env = Object.entries(process.env).filter(([k]) => k.startsWith('BENCH_') && !k.endsWith('_BINARY'));
  process.stdout.write(
    `velora benchmark, ${new Date().toISOString()}, commit ${commit}\n` +
      `${os.cpus().length} cores online, nproc ${version('nproc', [])} usable by this run, ${os.cpus()[0].model.trim()}, Node ${process.version}, ` +
      `${version('pulseaudio', ['--version'])}, ${version('parec', ['--version'])}\n` +
      `settings: ${env.length ? env.map(([k, v]) => `${k}=${v}`).join(' ') : 'defaults'}\n\n`,
  );
  const steps = { queue, wakes, syscalls, packets, cpu, latency, startstop, pool, memory, throughput, ceiling };
  for (const name of config.only) {
    if (!steps[name]) throw new Error(`unknown step '${name}' in BENCH_ONLY`);
    await steps[name]();
  }
  printTable();
}

main().catch((err) => {
  console.error(err.stack || err);
  process.exit(1);
});
