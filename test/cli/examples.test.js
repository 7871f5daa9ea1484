'use strict';
// The examples, run as a user would, while the pattern plays.
const { test } = require('node:test');
const assert = require('node:assert');
const { spawn } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const { packagePath, tmpdir, readWav, needsServer } = require('../support');
const pattern = require('../fixtures/pattern');

const examples = path.join(packagePath, 'examples');
function runExample(args, { signalAfterMs, signal = 'SIGINT', timeout = 30000 } = {}) {
  return new Promise((resolve) => {
    const child = spawn(process.execPath, args, { stdio: ['ignore', 'pipe', 'pipe'] });
    let stdout = '';
    let stderr = '';
    child.stdout.on('data', (d) => (stdout += d));
    child.stderr.on('data', (d) => (stderr += d));
    const killer = setTimeout(() => child.kill('SIGKILL'), timeout);
    if (signalAfterMs) setTimeout(() => child.kill(signal), signalAfterMs);
    child.on('close', (code, sig) => {
      clearTimeout(killer);
      resolve({ code, signal: sig, stdout, stderr });
    });
  });
}

test('examples/pipe.js feeds the PCM to the program it starts, the frames asked for, nothing to its own output',
  needsServer, async (t) => {
  const consumer = path.join(__dirname, '..', 'scenarios', 'cli', 'pipe-consumer.js');
  const cases = [
    { name: 'until --seconds', seconds: '2', exit: '', code: 0, frames: 2 * 48000, maxMs: 6000 },
    { name: 'until the program exits', seconds: '20', exit: '3', code: 3, frames: 0, maxMs: 6000 },
  ];
  for (const c of cases) {
    await t.test(c.name, async (t) => {
      const dir = tmpdir(t);
      const out = path.join(dir, 'pcm.raw');
      const player = pattern.playPattern({ seconds: 3 });
      const started = Date.now();
      const r = await runExample([path.join(examples, 'pipe.js'), '--seconds', c.seconds, '--',
        process.execPath, consumer, out, '{rate}', '{channels}', c.exit]);
      const took = Date.now() - started;
      player.kill();
      assert.strictEqual(r.code, c.code, r.stdout + r.stderr);
      assert.ok(took < c.maxMs, `took ${took} ms`);
      assert.strictEqual(r.stdout, '');
      if (c.frames) {
        assert.strictEqual(fs.readFileSync(out + '.args', 'utf8'), '48000 2');
        const bytes = fs.readFileSync(out);
        assert.strictEqual(bytes.length, c.frames * 4, 'the frames of --seconds, no more, no less');
        const frames = pattern.checkPattern(bytes, 2);
        assert.ok(frames >= 1.5 * 48000, `only ${frames} pattern frames`);
      }
    });
  }
});

test('examples/record.js writes a complete WAV file when stopped by a signal', needsServer, async (t) => {
  for (const signal of ['SIGINT', 'SIGTERM']) {
    await t.test(signal, async (t) => {
      const wav = path.join(tmpdir(t), 'cut.wav');
      const player = pattern.playPattern({ seconds: 3 });
      const r = await runExample([path.join(examples, 'record.js'), '--seconds', '20', '--out', wav],
        { signalAfterMs: 1500, signal });
      player.kill();
      assert.deepStrictEqual([r.code, r.signal], [0, null], r.stderr);
      const w = readWav(wav);
      assert.deepStrictEqual([w.riffSize, w.dataSize, w.channels, w.rate], [w.length - 8, w.length - 44, 2, 48000]);
      const seconds = w.dataSize / 4 / 48000;
      assert.ok(seconds > 0.8 && seconds < 2, `${seconds} s recorded`);
      assert.ok(pattern.checkPattern(w.data, 2) > 0.5 * 48000);
    });
  }
});

test('examples/record.js writes more than two channels as WAVE_FORMAT_EXTENSIBLE, in the file\'s channel order',
  needsServer, async (t) => {
    const { startPrivateServer } = require('../support');
    const server = startPrivateServer({ rate: 48000, channels: 6 });
    t.after(() => server.stop());
    const wav = path.join(tmpdir(t), 'surround.wav');
    let player = null;
    const r = await new Promise((resolve) => {
      const child = spawn(process.execPath, [path.join(examples, 'record.js'), '--seconds', '2', '--out', wav],
        { env: { ...process.env, ...server.env }, stdio: ['ignore', 'pipe', 'pipe'] });
      let out = '';
      // The first progress line, on stderr: the recording runs.
      child.stderr.on('data', (d) => {
        out += d;
        if (!player && out.includes('\r')) player = pattern.playPattern({ seconds: 1, channels: 6, env: { ...process.env, ...server.env } });
      });
      child.stdout.on('data', (d) => (out += d));
      child.on('close', (code) => resolve({ code, out }));
    });
    if (player) player.kill();
    assert.strictEqual(r.code, 0, r.out);
    const bytes = fs.readFileSync(wav);
    const header = {
      riff: bytes.toString('ascii', 0, 4), riffSize: bytes.readUInt32LE(4), fmt: bytes.toString('ascii', 8, 16),
      fmtSize: bytes.readUInt32LE(16), tag: bytes.readUInt16LE(20), channels: bytes.readUInt16LE(22),
      rate: bytes.readUInt32LE(24), byteRate: bytes.readUInt32LE(28), align: bytes.readUInt16LE(32),
      bits: bytes.readUInt16LE(34), extra: bytes.readUInt16LE(36), valid: bytes.readUInt16LE(38),
      mask: bytes.readUInt32LE(40), subFormat: bytes.toString('hex', 44, 60), data: bytes.toString('ascii', 60, 64),
      dataSize: bytes.readUInt32LE(64),
    };
    assert.deepStrictEqual(header, {
      riff: 'RIFF', riffSize: bytes.length - 8, fmt: 'WAVEfmt ', fmtSize: 40, tag: 0xfffe, channels: 6, rate: 48000,
      byteRate: 48000 * 12, align: 12, bits: 16, extra: 22, valid: 16, mask: 0x3f,
      subFormat: '0100000000001000800000aa00389b71', data: 'data', dataSize: 2 * 48000 * 12,
    });
    // The file holds FL FR FC LFE BL BR; the sink, and so the capture and
    // the pattern, FL FR BL BR FC LFE.
    const data = bytes.subarray(68);
    const captureOrder = Buffer.alloc(data.length);
    const fromFile = [0, 1, 4, 5, 2, 3];
    for (let f = 0; f < data.length; f += 12)
      for (let c = 0; c < 6; c++) data.copy(captureOrder, f + c * 2, f + fromFile[c] * 2, f + fromFile[c] * 2 + 2);
    assert.strictEqual(pattern.checkPattern(captureOrder, 6), 48000);
  });

test('examples/opus.js: 20 ms packets of a played sine, decoded back to the sine', needsServer, async (t) => {
  const { sineFrames, samplesOf, soundingSpan, analyse } = require('../fixtures/sine');
  const raw = path.join(tmpdir(t), 'decoded.raw');
  const player = pattern.playFrames(sineFrames({ rate: 48000, channels: 2, seconds: 3 }), { rate: 48000, channels: 2 });
  const r = await runExample([path.join(examples, 'opus.js'), '--seconds', '2', '--out', raw]);
  player.kill();
  assert.strictEqual(r.code, 0, r.stderr);
  const [, packets, seconds] = r.stderr.match(/^(\d+) packets, \d+ bytes, (\d+\.\d+) s$/m) || [];
  assert.ok(Number(seconds) >= 2, r.stderr);
  // Whole packets of 960 frames, each decoded to as many.
  const bytes = fs.readFileSync(raw);
  assert.strictEqual(bytes.length, Number(packets) * 960 * 4, r.stderr);
  const samples = samplesOf(bytes, { channels: 2, sampleFormat: 's16' });
  const { first, last } = soundingSpan(samples);
  const { freq, snrDb } = analyse(samples.subarray(first + 960, last - 960), 48000);
  assert.ok(Math.abs(freq - 1000) < 1, `${freq} Hz`);
  assert.ok(snrDb > 20, `${snrDb} dB`);
});
