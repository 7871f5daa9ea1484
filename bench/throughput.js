'use strict';
// Frames delivered against frames played, per sink format, velora and parec
// side by side on the same sink at the same time; then CPU per second of
// audio at 48 kHz stereo, this build against another one, alternating.
//
//   node bench/throughput.js
//
// Settings (environment): THROUGHPUT_SECONDS (3) pattern length per format;
// THROUGHPUT_FORMATS (8x192000xs16,...) as CHANNELSxRATExs16|float32;
// THROUGHPUT_REPEATS (1) runs per format; THROUGHPUT_CPU_MODULES: velora.node
// files to compare with this build (none: that part is skipped);
// THROUGHPUT_CPU_SECONDS (10), THROUGHPUT_CPU_ROUNDS (3).
// Each format gets a private server of its own (scripts/sound-server.sh;
// VELORA_SOUND_SERVER picks PulseAudio or PipeWire).
const { spawn, execFileSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { setTimeout: sleep } = require('node:timers/promises');
const { modulePath, playTone, median, envNumber } = require('./lib');
const { runChild, soundServerIn } = require('../test/support');
const pattern = require('../test/fixtures/pattern');

const report = (value) => fs.writeSync(3, JSON.stringify(value) + '\n');

// In a child: captures through the class until told to stop on stdin.
async function childCapture(file, mode) {
  const { Velora } = require(file);
  const v = new Velora();
  const chunks = [];
  let bytes = 0;
  let calls = 0;
  v.registerCapture((err, frameBytes, buf) => {
    calls++;
    bytes += buf.length;
    if (mode === 'keep' && buf.length) chunks.push(buf);
  });
  v.startCapture();
  report({ started: true });
  const warm = Number(process.argv[5] || 0);
  let cpuAt = null;
  if (warm) setTimeout(() => (cpuAt = { cpu: process.cpuUsage(), bytes, t: performance.now() }), warm);
  await stopped;
  const end = { cpu: process.cpuUsage(cpuAt ? cpuAt.cpu : undefined), bytes, t: performance.now() };
  v.stopCapture();
  const out = { calls, bytes };
  if (mode === 'keep') out.pattern = pattern.countPattern(Buffer.concat(chunks), Number(process.argv[6]));
  if (cpuAt) Object.assign(out, { cpuMs: (end.cpu.user + end.cpu.system) / 1000, ms: end.t - cpuAt.t,
    audioBytes: end.bytes - cpuAt.bytes });
  report(out);
  process.exit(0);
}

function startChild(file, mode, env, warmMs = 0, channels = 2) {
  let child;
  let done;
  const started = new Promise((resolve) => {
    done = runChild([__filename, '--child', file, mode, String(warmMs), String(channels)], {
      env, timeoutMs: 120000, label: 'capture',
      onSpawn(c, out) {
        child = c;
        const poll = setInterval(() => {
          if (out.reports.length) { clearInterval(poll); resolve(); }
        }, 5);
      },
    });
  });
  return {
    started,
    async stop() {
      await started;
      child.kill('SIGUSR2');
      const out = await done;
      return out.reports[1];
    },
  };
}

function sinkOf(env) {
  const name = execFileSync('pactl', ['get-default-sink'], { env, encoding: 'utf8' }).trim();
  const sinks = JSON.parse(execFileSync('pactl', ['-f', 'json', 'list', 'sinks'], { env, encoding: 'utf8' }));
  return sinks.find((s) => s.name === name);
}

async function throughputOf({ channels, rate, format }, seconds) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'velora-bench-'));
  const { script, clientEnv } = soundServerIn(dir);
  script('start', '--rate', String(rate), '--channels', String(channels), '--format', format);
  const env = { ...process.env, ...clientEnv() };
  try {
    const sink = sinkOf(env);
    const velora = startChild(modulePath, 'keep', env, 0, channels);
    const parec = spawn('parec', ['--raw', '--format=s16le', `--rate=${rate}`, `--channels=${channels}`,
      `--channel-map=${sink.channel_map}`, `--device=${sink.monitor_source}`], { env, stdio: ['ignore', 'pipe', 'ignore'] });
    const parecChunks = [];
    parec.stdout.on('data', (d) => parecChunks.push(d));
    await velora.started;
    await sleep(300);
    const played = Math.round(seconds * rate);
    const player = pattern.pacatPlayer({ rate, channels, channelMap: sink.channel_map, env });
    player.stdin.end(pattern.patternFrames(0, played, channels));
    await new Promise((resolve) => player.on('exit', resolve));
    await sleep(500);
    const v = await velora.stop();
    parec.kill('SIGTERM');
    await new Promise((resolve) => parec.on('close', resolve));
    const alive = (() => { try { script('status'); return true; } catch { return false; } })();
    const vc = v.pattern;
    const pc = pattern.countPattern(Buffer.concat(parecChunks), channels);
    return { played, velora: vc, parec: pc, alive, calls: v.calls };
  } finally {
    try { script('stop'); } catch {}
    fs.rmSync(dir, { recursive: true, force: true });
  }
}

async function cpuOf(modules, seconds, rounds) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'velora-bench-'));
  const { script, clientEnv } = soundServerIn(dir);
  script('start', '--rate', '48000', '--channels', '2');
  const env = { ...process.env, ...clientEnv() };
  const tone = playTone({ env, rate: 48000, channels: 2 });
  const results = modules.map(() => []);
  try {
    for (let r = 0; r < rounds; r++) {
      for (let k = 0; k < modules.length; k++) {
        const i = (k + r) % modules.length;
        const c = startChild(modules[i], 'count', env, 1000);
        await c.started;
        await sleep(1000 + seconds * 1000);
        const out = await c.stop();
        results[i].push({ msPerAudioSecond: out.cpuMs / (out.audioBytes / (48000 * 4)), calls: out.calls });
      }
    }
  } finally {
    await tone.stop();
    try { script('stop'); } catch {}
    fs.rmSync(dir, { recursive: true, force: true });
  }
  return results;
}

const pct = (n, d) => `${((100 * n) / d).toFixed(2)} %`;

async function main() {
  const seconds = envNumber('THROUGHPUT_SECONDS', 3);
  const repeats = envNumber('THROUGHPUT_REPEATS', 1);
  const formats = parseFormats(process.env.THROUGHPUT_FORMATS || DEFAULT_FORMATS);
  console.log(`server: ${process.env.VELORA_SOUND_SERVER || 'pulseaudio'}; ${seconds} s of the pattern per run; module ${modulePath}`);
  console.log('| format | run | played | velora frames | velora breaks | parec frames | parec breaks | server alive |');
  console.log('| --- | --- | --- | --- | --- | --- | --- | --- |');
  for (const f of formats) {
    for (let run = 1; run <= repeats; run++) {
      const r = await throughputOf(f, seconds);
      console.log(`| ${f.channels} ch x ${f.rate} Hz ${f.format} | ${run} | ${r.played} | ${r.velora.found} (${pct(r.velora.found, r.played)}) | ${r.velora.breaks} | ` +
        `${r.parec.found} (${pct(r.parec.found, r.played)}) | ${r.parec.breaks} | ${r.alive ? 'yes' : 'NO'} |`);
    }
  }
  const others = (process.env.THROUGHPUT_CPU_MODULES || '').split(',').filter(Boolean).map((m) => path.resolve(m));
  if (!others.length) return;
  const cpuSeconds = envNumber('THROUGHPUT_CPU_SECONDS', 10);
  const rounds = envNumber('THROUGHPUT_CPU_ROUNDS', 3);
  const modules = [modulePath, ...others];
  const results = await cpuOf(modules, cpuSeconds, rounds);
  console.log(`\nCPU of the capturing process per second of audio, 48 kHz x 2, a tone playing, ${cpuSeconds} s per run, ${rounds} rounds, order rotated:`);
  console.log('| module | median ms CPU / s audio | min | max | calls per run (median) |');
  console.log('| --- | --- | --- | --- | --- |');
  modules.forEach((m, i) => {
    const xs = results[i].map((x) => x.msPerAudioSecond);
    console.log(`| ${m} | ${median(xs).toFixed(2)} | ${Math.min(...xs).toFixed(2)} | ${Math.max(...xs).toFixed(2)} | ${median(results[i].map((x) => x.calls))} |`);
  });
}

// CHANNELSxRATExs16|float32, comma-separated.
function parseFormats(text) {
  return text.split(',').map((f) => { const [c, r, fmt] = f.split('x'); return { channels: Number(c), rate: Number(r), format: fmt }; });
}
const DEFAULT_FORMATS =
  '8x192000xs16,8x384000xs16,32x192000xs16,32x384000xs16,8x192000xfloat32,8x384000xfloat32,32x192000xfloat32,32x384000xfloat32';

let stopped;
if (process.argv[2] === '--child') {
  stopped = new Promise((resolve) => process.once('SIGUSR2', resolve));
  childCapture(process.argv[3], process.argv[4]);
} else if (require.main === module) {
  main().catch((err) => { console.error(err); process.exit(1); });
}

// For run.js, which folds the table into its own.
module.exports = { throughputOf, parseFormats, DEFAULT_FORMATS };
