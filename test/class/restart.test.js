'use strict';
// Restarts of a run against the private sound server: every start waits for
// a signal of its own thread or fails, and whatever came before, the next
// stop, construction and start work and the process exits by itself.
const { test } = require('node:test');
const assert = require('node:assert');
const { runScenario, needsServer } = require('../support');

// The first signal comes after the capture thread's first 10 ms poll.
const ONE_POLL_MS = 8;

const cases = [
  { name: 'busy-0', on: true },
  { name: 'busy-5', on: true },
  { name: 'busy-50', on: true },
  { name: 'wound-down', on: true },
  { name: 'constructions', on: true },
  { name: 'no-endpoint', on: false },
  { name: 'third-way', on: false },
];

test('a restart blocks for its own thread\'s first poll, or fails, and later runs work', needsServer, async (t) => {
  for (const c of cases) {
    await t.test(c.name, async () => {
      const { code, signal, reports, stdout } = await runScenario('class/restart.js', [c.name], { timeoutMs: 15000 });
      assert.deepStrictEqual([code, signal], [0, null], stdout);
      const [{ restart, after }] = reports;
      if (c.on) {
        assert.ok(restart.blockedMs >= ONE_POLL_MS, `the restart returned after ${restart.blockedMs} ms`);
        assert.ok(restart.calls > 5, `the restarted run delivered ${restart.calls} calls`);
      } else {
        assert.strictEqual(restart.calls, 0);
      }
      assert.ok(after > 5, `the next run delivered ${after} calls`);
    });
  }
});
