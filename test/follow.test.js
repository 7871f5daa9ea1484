'use strict';
// A stream while the default playback device moves to another sink mid-run:
// with followDefault it moves along, announcing the new format before any
// chunk in it, and delivers nothing twice; without, it stays where it was.
const { test } = require('node:test');
const assert = require('node:assert');
const { runScenario, packagePath, needsServer, startPrivateServer, soundServerScript } = require('./support');

// PipeWire's private graph runs at one rate, so another rate there would be
// resampled and could not come through sample-exact.
const onPipeWire = process.env.VELORA_SOUND_SERVER === 'pipewire';

test('a change of the default device mid-run', needsServer, async (t) => {
  const cases = [
    { name: 'followed to a sink of another layout', follow: true, rate: 48000, channels: 6 },
    { name: 'followed to a sink of another rate', follow: true, rate: 44100, channels: 1, skip: onPipeWire },
    { name: 'followed to a sink of the same format', follow: true, rate: 48000, channels: 2 },
    { name: 'not followed', follow: false, rate: 48000, channels: 6 },
  ];
  for (const c of cases) {
    await t.test(c.name, { skip: c.skip && 'one graph rate on the private PipeWire' }, async (t) => {
      const server = startPrivateServer();
      try {
        const { reports: [r], code, stderr } = await runScenario('follow.js', [packagePath, String(c.follow), String(c.rate),
          String(c.channels)], { env: { ...server.env, SOUND_SCRIPT: soundServerScript }, timeoutMs: 30000 });
        assert.strictEqual(code, 0, stderr);
        const start = ['format', 'velora_sink', 48000, 2];
        const [before, after] = r.frames;
        // Each part holds one pattern whole, without a break or a repeat.
        assert.strictEqual(before, 48000);
        if (!c.follow) {
          assert.deepStrictEqual([r.events, r.switches], [[start], 0]);
          // What played on the sink it stayed on, none of the other's.
          assert.strictEqual(after, 2 * 48000);
          return;
        }
        assert.deepStrictEqual([r.events, r.switches], [[start, ['device', 'other', c.rate, c.channels, 'velora_sink']], 1]);
        // The other sink's alone, in its format, from the new run on.
        assert.strictEqual(after, 2 * c.rate);
        t.diagnostic(`from the change of the default to the first chunk of the new device: ${r.gapMs.toFixed(1)} ms`);
      } finally {
        server.stop();
      }
    });
  }
});
