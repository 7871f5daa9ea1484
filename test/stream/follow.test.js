'use strict';
// A stream while the default playback device changes, on servers of the
// test's own: with followDefault it moves along, announcing the new format
// before any chunk of it; without, it stays where it was. The paths of a
// move themselves are in stream-logic.test.js.
const { test } = require('node:test');
const assert = require('node:assert');
const { runScenario, needsServer, startPrivateServer } = require('../support');

// PipeWire's private graph runs at one rate, so another rate there would be
// resampled and could not come through sample-exact.
const onPipeWire = process.env.VELORA_SOUND_SERVER === 'pipewire';

async function scenario(name, args, timeoutMs = 30000) {
  const server = startPrivateServer();
  try {
    const result = await runScenario(name, args, { env: server.env, timeoutMs });
    assert.deepStrictEqual([result.code, result.signal], [0, null], result.stderr);
    assert.strictEqual(result.stdout, '', 'the stream wrote to standard output');
    return result.reports[0];
  } finally {
    server.stop();
  }
}

test('a change of the default device mid-run', needsServer, async (t) => {
  const cases = [
    { name: 'followed to a sink of another layout', follow: true, rate: 48000, channels: 6 },
    { name: 'followed to a sink of another rate', follow: true, rate: 44100, channels: 1, skip: onPipeWire },
    { name: 'followed to a sink of the same format', follow: true, rate: 48000, channels: 2 },
    { name: 'not followed', follow: false, rate: 48000, channels: 6 },
  ];
  for (const c of cases) {
    await t.test(c.name, { skip: c.skip && 'one graph rate on the private PipeWire' }, async (t) => {
      const r = await scenario('stream/follow.js', [String(c.follow), String(c.rate), String(c.channels)]);
      const start = ['format', 'velora_sink', 48000, 2];
      // Each part holds one pattern whole, without a break or a repeat, in
      // its format (silence a sink played between its frames aside).
      const [before, after] = r.frames.map((part) => {
        assert.deepStrictEqual([part.holes, part.badFrames, part.breaks], [0, 0, 0], JSON.stringify(part));
        return part.patternFrames;
      });
      assert.strictEqual(before, 48000);
      assert.strictEqual(r.badChunks, 0);
      if (!c.follow) {
        assert.deepStrictEqual([r.events, r.switches], [[start], 0]);
        // What played on the sink it stayed on, none of the other's.
        assert.strictEqual(after, 2 * 48000);
        return;
      }
      assert.deepStrictEqual([r.events, r.switches], [[start, ['device', 'other', c.rate, c.channels, 'velora_sink', true]], 1]);
      // The other sink's alone, in its format, from the new run on.
      assert.strictEqual(after, 2 * c.rate);
      const { device, ...format } = r.formats[1];
      assert.deepStrictEqual([format.frameBytes, format.sampleFormat, format.layout.length], [c.channels * 2, 's16', c.channels]);
      assert.deepStrictEqual([device.id, device.sampleRate, device.channels], ['other', c.rate, c.channels]);
      assert.strictEqual(r.otherSinkRate, c.rate, 'the server moved the sink off its rate');
      t.diagnostic(`from the change of the default to the first chunk of the new device: ${r.gapMs.toFixed(1)} ms`);
    });
  }
});

test('a sink made the default and unloaded at once: every announced format is its chunks\'', needsServer, async (t) => {
  const r = await scenario('stream/follow-brief.js', ['4']);
  assert.deepStrictEqual([r.errors, r.device], [[], 'velora_sink']);
  for (const part of r.parts) {
    assert.strictEqual(part.holes, 0);
    if (part.device === 'velora_sink') {
      // The default sink's pattern, in its own format, in order.
      assert.deepStrictEqual([part.channels, part.sampleRate], [2, 48000], JSON.stringify(part));
      assert.ok(part.patternFrames > 0, JSON.stringify(part));
      // While its graph changes, PipeWire may skip some of a player's audio
      // or ramp its volume (seen: 256 frames scaled).
      if (!onPipeWire) assert.deepStrictEqual([part.breaks, part.badFrames], [0, 0], JSON.stringify(part));
    } else {
      // The unloaded sink's own, in one channel: the player follows the
      // default there, and its stereo pattern (v, 1 - v) folds to mono as
      // half a step, which resampling to the sink's 32 kHz rounds to 0 or 1.
      assert.deepStrictEqual([part.device, part.channels], ['brief', 1]);
      assert.ok(part.loudest <= 1, JSON.stringify(part));
    }
  }
  t.diagnostic(`stretches: ${r.parts.map((p) => `${p.device} ${p.sampleRate}/${p.channels}`).join(', ')}`);
});

test('a server stopped just after a change: the stream is on the new default once it answers again',
  needsServer, async (t) => {
    const r = await scenario('stream/follow-stall.js', ['6'], 60000);
    assert.deepStrictEqual(r.errors, []);
    for (const round of r.results) assert.notStrictEqual(round.afterMs, null, `not moved: ${JSON.stringify(round)}`);
    t.diagnostic(`after the resume (ms, 0 when moved before): ${r.results.map((x) => x.afterMs).join(', ')}`);
  });
