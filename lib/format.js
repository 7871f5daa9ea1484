'use strict';
// What the default playback device runs at. The native module reports bytes
// per frame only, so the rate comes from the sound server (pactl on Linux) or,
// where there is no way to ask, from the caller or a common default.
const { execFile, execFileSync } = require('node:child_process');

const FALLBACK_RATE = 48000;

// "s16le 2ch 48000Hz" -> { serverFormat, channels, sampleRate }
function parseSampleFormat(text) {
  const m = /^\s*(\S+)\s+(\d+)ch\s+(\d+)Hz\s*$/.exec(String(text));
  if (!m) return null;
  const channels = Number(m[2]);
  const sampleRate = Number(m[3]);
  if (!(channels > 0) || !(sampleRate > 0)) return null;
  return { serverFormat: m[1], channels, sampleRate };
}

// `pactl --format=json list sinks`; null when the text is not that.
function parseSinkJson(text) {
  let list;
  try {
    list = JSON.parse(text);
  } catch {
    return null;
  }
  if (!Array.isArray(list)) return null;
  const sinks = [];
  for (const sink of list) {
    if (!sink || typeof sink.name !== 'string') continue;
    const sample = parseSampleFormat(sink.sample_specification);
    if (sample) sinks.push({ name: sink.name, ...sample });
  }
  return sinks;
}

// `pactl list sinks`, read under the C locale so that the labels are English.
function parseSinkList(text) {
  const sinks = [];
  for (const block of String(text).split(/^(?=Sink #\d+)/m)) {
    if (!/^Sink #\d+/.test(block)) continue;
    const name = /^\s*Name: (.+)$/m.exec(block);
    const label = /^\s*Sample Specification: (.+)$/m.exec(block);
    const parsed = label && parseSampleFormat(label[1]);
    if (name && parsed) sinks.push({ name: name[1].trim(), ...parsed });
  }
  return sinks;
}

// `pactl info`, for servers too old for `get-default-sink`.
function parseDefaultSinkFromInfo(text) {
  const m = /^Default Sink: (.+)$/m.exec(String(text));
  return m ? m[1].trim() : null;
}

function fallback(options, reason) {
  return {
    sampleRate: options.fallbackRate || FALLBACK_RATE,
    channels: null,
    serverFormat: null,
    sink: null,
    source: 'fallback',
    reason,
  };
}

// Runs the queries through `run(args) -> stdout or null`, sync or not: each
// step is a generator yield so that one plan serves both entry points.
function* plan(options) {
  const named = yield ['get-default-sink'];
  let sink = named && named.trim();
  if (!sink) {
    const info = yield ['info'];
    if (info === null) return fallback(options, 'pactl could not reach the sound server');
    sink = parseDefaultSinkFromInfo(info);
  }
  if (!sink) return fallback(options, 'the sound server names no default sink');
  let sinks = parseSinkJson(yield ['--format=json', 'list', 'sinks']);
  if (!sinks || sinks.length === 0) sinks = parseSinkList((yield ['list', 'sinks']) || '');
  const found = sinks.find((s) => s.name === sink);
  if (!found) return fallback(options, `the default sink ${sink} is not in the sink list`);
  return { sampleRate: found.sampleRate, channels: found.channels, serverFormat: found.serverFormat,
    sink, source: 'pactl', reason: null };
}

// C locale: the text output's labels are translated otherwise.
const pactlEnv = () => ({ ...process.env, LC_ALL: 'C' });

function unsupported(options) {
  if (options.sampleRate) return { ...fallback(options, null), sampleRate: options.sampleRate, source: 'option' };
  if (process.platform !== 'linux') return fallback(options, 'the rate is not queried on this platform');
  return null;
}

function defaultFormatSync(options = {}) {
  const early = unsupported(options);
  if (early) return early;
  const timeout = options.timeoutMs || 2000;
  const steps = plan(options);
  let step = steps.next();
  while (!step.done) {
    let out = null;
    try {
      out = execFileSync(options.pactl || 'pactl', step.value, {
        encoding: 'utf8', timeout, env: pactlEnv(), stdio: ['ignore', 'pipe', 'ignore'],
      });
    } catch (err) {
      if (err.code === 'ENOENT') return fallback(options, 'pactl is not installed');
    }
    step = steps.next(out);
  }
  return step.value;
}

function defaultFormat(options = {}) {
  const early = unsupported(options);
  if (early) return Promise.resolve(early);
  const timeout = options.timeoutMs || 2000;
  return new Promise((resolve) => {
    const steps = plan(options);
    const advance = (out) => {
      const step = steps.next(out);
      if (step.done) return resolve(step.value);
      execFile(options.pactl || 'pactl', step.value, { encoding: 'utf8', timeout, env: pactlEnv() }, (err, stdout) => {
        if (err && err.code === 'ENOENT') return resolve(fallback(options, 'pactl is not installed'));
        advance(err ? null : stdout);
      });
    };
    advance(undefined);
  });
}

module.exports = {
  defaultFormat,
  defaultFormatSync,
  FALLBACK_RATE,
  parseSampleFormat,
  parseSinkJson,
  parseSinkList,
  parseDefaultSinkFromInfo,
};
