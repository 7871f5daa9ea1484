'use strict';
// What a stream delivers when it asks for a rate, a channel count or float
// samples other than the device's: converted, never relabelled. A 1 kHz
// sine at half scale plays on the 48 kHz stereo sink.
const { test } = require('node:test');
const assert = require('node:assert');
const { runScenario, testPackage, needsServer } = require('../support');

const SECONDS = 2;
// The sine's RMS at half scale.
const LEVEL = 0.5 / Math.SQRT2;

test('a stream converts to the rate, channels and samples it asks for', needsServer, async (t) => {
  const cases = [
    { name: '16 kHz mono', options: { sampleRate: 16000, channels: 1 }, rate: 16000, channels: 1, frameBytes: 2 },
    { name: '16 kHz mono in chunks of 320 frames', options: { sampleRate: 16000, channels: 1, framesPerChunk: 320 },
      rate: 16000, channels: 1, frameBytes: 2, chunkBytes: 640 },
    { name: 'float at the device\'s rate', options: { sampleFormat: 'f32' }, rate: 48000, channels: 2, frameBytes: 8 },
    { name: '24 kHz float mono', options: { sampleRate: 24000, channels: 1, sampleFormat: 'f32' }, rate: 24000,
      channels: 1, frameBytes: 4 },
    { name: '96 kHz quad', options: { sampleRate: 96000, channels: 4 }, rate: 96000, channels: 4, frameBytes: 8 },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      const { reports: [r], code, stdout, stderr } = await runScenario('stream/stream-convert.js',
        [testPackage, JSON.stringify(c.options), String(SECONDS)], { timeoutMs: 20000 });
      assert.strictEqual(code, 0, stderr);
      assert.strictEqual(stdout, '', 'a stream writes nothing to stdout');
      assert.deepStrictEqual(r.errors, []);
      assert.deepStrictEqual(r.drops, []);
      assert.deepStrictEqual(r.format, { sampleRate: c.rate, channels: c.channels,
        sampleFormat: c.options.sampleFormat || 's16', frameBytes: c.frameBytes,
        rateSource: c.options.sampleRate ? 'option' : 'device', deviceRate: 48000 });
      // The sine lasts as long at the new rate: its frames come at that rate.
      const expected = SECONDS * c.rate;
      assert.ok(Math.abs(r.soundingFrames - expected) <= expected * 0.01, `${r.soundingFrames} frames, not ${expected}`);
      assert.ok(Math.abs(r.freq - 1000) < 1, `the sine came out at ${r.freq} Hz`);
      assert.ok(r.snrDb >= 40, `SNR ${r.snrDb.toFixed(1)} dB`);
      // Both channels carry the sine, so their mix keeps its level.
      assert.ok(Math.abs(r.rms - LEVEL) <= LEVEL * 0.05, `RMS ${r.rms}, played ${LEVEL}`);
      if (c.chunkBytes) {
        assert.deepStrictEqual(r.chunkSizes.otherSizes, [c.chunkBytes]);
        assert.ok(r.chunkSizes.lastSize > 0 && r.chunkSizes.lastSize <= c.chunkBytes);
      }
    });
  }
});
