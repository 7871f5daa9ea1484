'use strict';
// The class in worker threads: a capture runs on the loop and isolate of the
// thread that owns it, a worker that goes away mid-run hands the capture
// back, and another thread is refused while the owner lives.
const { test } = require('node:test');
const assert = require('node:assert');
const { runScenario, needsServer } = require('./support');

test('capture in worker threads never crashes the process', needsServer, async (t) => {
  await t.test('a worker records a played pattern sample-exact', async () => {
    const { code, signal, reports, stderr } = await runScenario('worker-capture.js', ['capture'], { timeoutMs: 20000 });
    assert.deepStrictEqual([code, signal], [0, null], stderr);
    const [{ messages: [r], mainCalls }] = reports;
    assert.strictEqual(r.error, null);
    assert.ok(r.frames >= 1.95 * 48000, `only ${r.frames} pattern frames`);
    assert.ok(mainCalls > 5);
  });

  await t.test('a worker terminated mid-run lets the main thread capture', async () => {
    const { code, signal, reports, stderr } = await runScenario('worker-capture.js', ['terminate'], { timeoutMs: 20000 });
    assert.deepStrictEqual([code, signal], [0, null], stderr);
    assert.ok(reports[0].mainCalls > 5, `${reports[0].mainCalls} calls`);
  });

  await t.test('another thread is refused while the owner lives, and not after', async () => {
    const { code, signal, reports, stderr } = await runScenario('worker-capture.js', ['refused'], { timeoutMs: 20000 });
    assert.deepStrictEqual([code, signal], [0, null], stderr);
    assert.deepStrictEqual(reports[0].messages, [{ refused: 'ERR_VELORA_OTHER_THREAD' }]);
    assert.ok(reports[0].mainCalls > 5);
  });
});
