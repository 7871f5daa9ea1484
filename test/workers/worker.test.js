'use strict';
// The class in worker threads: a capture runs on the loop and isolate of the
// thread that owns it, a worker that goes away mid-run hands the capture
// back, and another thread is refused while the owner lives. And the device
// module in workers that end at any moment, whatever it is doing for them.
const { test } = require('node:test');
const assert = require('node:assert');
const { runScenario, needsServer, fullRunOnly, noServer, startPrivateServer, testPackage } = require('../support');

test('capture in worker threads never crashes the process', needsServer, async (t) => {
  await t.test('a worker records a played pattern sample-exact', async () => {
    const { code, signal, reports, stderr } = await runScenario('workers/worker-capture.js', ['capture'], { timeoutMs: 20000 });
    assert.deepStrictEqual([code, signal], [0, null], stderr);
    const [{ messages: [r], mainCalls }] = reports;
    assert.strictEqual(r.error, null);
    assert.ok(r.frames >= 1.95 * 48000, `only ${r.frames} pattern frames`);
    assert.ok(mainCalls > 5);
  });

  await t.test('a worker terminated mid-run lets the main thread capture', async () => {
    const { code, signal, reports, stderr } = await runScenario('workers/worker-capture.js', ['terminate'], { timeoutMs: 20000 });
    assert.deepStrictEqual([code, signal], [0, null], stderr);
    assert.ok(reports[0].mainCalls > 5, `${reports[0].mainCalls} calls`);
  });

  await t.test('another thread is refused while the owner lives, and not after', async () => {
    const { code, signal, reports, stderr } = await runScenario('workers/worker-capture.js', ['refused'], { timeoutMs: 20000 });
    assert.deepStrictEqual([code, signal], [0, null], stderr);
    assert.deepStrictEqual(reports[0].messages, [{ refused: 'ERR_VELORA_OTHER_THREAD' }]);
    assert.ok(reports[0].mainCalls > 5);
  });
});

// Each case's workers, per server state: CHILDREN processes, each with
// ROUNDS workers one after another.
const CHILDREN = 10;
const ROUNDS = 5;
const PARALLEL = 3;
const deviceCases = [
  { name: 'terminated with defaultFormat() in flight, the main thread having loaded the module', args: ['query', 'main'],
    servers: ['live', 'stopped', 'absent'] },
  { name: 'terminated with defaultFormat() in flight, the only one to have loaded the module', args: ['query', 'worker'],
    servers: ['live', 'stopped', 'absent'] },
  { name: 'terminated with a watch open', args: ['watch', 'terminate'], servers: ['live', 'stopped', 'absent'] },
  { name: 'returning with a watch open', args: ['watch', 'return'], servers: ['live', 'stopped', 'absent'] },
  { name: 'terminated with a followDefault stream', args: ['follow', 'terminate'], servers: ['live', 'stopped'] },
];

// Runs `count` jobs, at most `parallel` at a time; their results in order.
async function pool(count, parallel, job) {
  const results = [];
  let next = 0;
  const lane = async () => {
    while (next < count) {
      const i = next++;
      results[i] = await job(i);
    }
  };
  await Promise.all(Array.from({ length: parallel }, lane));
  return results;
}

test('a worker may end at any moment, whatever the device module is doing for it', fullRunOnly(needsServer), async (t) => {
  const server = startPrivateServer();
  const pid = Number(server.script('pid').trim());
  t.after(() => server.stop());
  const envOf = { live: server.env, stopped: server.env, absent: { PULSE_SERVER: noServer } };
  for (const c of deviceCases) {
    for (const state of c.servers) {
      await t.test(`${c.name}, server ${state}`, async () => {
        const stopped = state === 'stopped';
        const children = await pool(CHILDREN, stopped ? 1 : PARALLEL, async () => {
          // A stopped server's socket holds the first few connections, which
          // wait for the budget, and refuses the rest at once: each child
          // finds it with none held, once the server has taken the last ones.
          if (stopped) {
            server.script('status');
            process.kill(pid, 'SIGSTOP');
          }
          try {
            return await runScenario('workers/worker-device.js', [...c.args, String(ROUNDS), testPackage],
              { env: envOf[state], timeoutMs: 60000 });
          } finally {
            if (stopped) process.kill(pid, 'SIGCONT');
          }
        });
        const failed = children.filter((r) => r.code !== 0 || r.signal !== null);
        assert.deepStrictEqual(failed.map((r) => r.signal || r.code), [], failed[0] && failed[0].stderr);
        const main = state === 'live' ? 'device' : 'fallback';
        for (const r of children) assert.deepStrictEqual(r.reports, [{ rounds: ROUNDS, main }], r.stderr);
      });
    }
  }
});
