'use strict';
// Every way of reading a stream, at every latency choice: the played
// pattern whole and once through each, in as many chunks as the choice's
// poll interval makes.
const { test } = require('node:test');
const assert = require('node:assert');
const { runScenario, needsServer } = require('../support');

const SECONDS = 1.5;

test('each reader gets the whole pattern at each latencyHint, a chunk a poll', needsServer, async (t) => {
  // [latencyHint, its poll interval in ms]
  const cases = [['interactive', 10], ['balanced', 20], ['playback', 50], [100, 100]];
  for (const [latencyHint, pollMs] of cases) {
    await t.test(String(latencyHint), async () => {
      const { code, signal, stdout, stderr, reports: [r] } = await runScenario('stream/stream-readers.js',
        [JSON.stringify(latencyHint), String(SECONDS)], { timeoutMs: 30000 });
      assert.deepStrictEqual([code, signal, stdout], [0, null, ''], stderr);
      // From the first format to the stop: the pattern, 0.6 s around it.
      const polls = ((SECONDS + 0.6) * 1000) / pollMs;
      for (const [way, got] of Object.entries(r)) {
        const { holes, badFrames, breaks, patternFrames } = got.run;
        assert.deepStrictEqual([holes, badFrames, breaks, patternFrames, got.dropped.frames, got.ended],
          [0, 0, 0, SECONDS * 48000, 0, true], `${way}: ${JSON.stringify(got)}`);
        // Polls come late on a busy machine, never early; one may bring
        // two polls' audio after a late one.
        assert.ok(got.chunks <= polls * 1.2 + 2, `${way}: ${got.chunks} chunks in about ${polls} polls`);
        assert.ok(got.largest <= (48000 * pollMs * 4) / 1000, `${way}: a chunk of ${got.largest} frames`);
      }
    });
  }
});
