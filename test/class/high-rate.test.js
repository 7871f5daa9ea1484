'use strict';
// The largest formats a sink can have, each on a private server of its own:
// what the class delivers must be the played pattern, sample for sample.
const { test } = require('node:test');
const assert = require('node:assert');
const { runScenario, startPrivateServer, fullRunOnly } = require('../support');

const SECONDS = 1;
const formats = [];
for (const channels of [8, 32])
  for (const rate of [192000, 384000])
    for (const format of ['s16', 'float32']) formats.push({ channels, rate, format });

test('high-rate sinks are captured sample-exact through the class', fullRunOnly(), async (t) => {
  for (const { channels, rate, format } of formats) {
    await t.test(`${channels} ch x ${rate} Hz, ${format} sink`, async () => {
      const server = startPrivateServer({ rate, channels, format });
      try {
        const { reports, code, stdout, stderr } = await runScenario('class/high-rate.js', [String(SECONDS), String(rate),
          String(channels)], { env: server.env, timeoutMs: 30000 });
        assert.strictEqual(code, 0, stdout + stderr);
        const [r] = reports;
        assert.strictEqual(r.error, null, `${r.breaks} breaks, ${r.found} pattern frames`);
        assert.strictEqual(r.patternFrames, SECONDS * rate);
        assert.match(stdout, new RegExp(`nSamplesPerSec: ${rate} \\n`));
        assert.doesNotMatch(stdout, /packets dropped/);
        // A client must never bring the server down.
        assert.doesNotThrow(() => server.script('status'));
      } finally {
        server.stop();
      }
    });
  }
});
