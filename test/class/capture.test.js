'use strict';
// Whole capture runs against the private sound server.
const { test } = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const path = require('node:path');
const {
  runScenario, noServer, startPrivateServer, instrumented, needsServer, threadLine, stopLine, endLine, countLines,
  tmpdir,
} = require('../support');

test('a played pattern arrives sample-exact over ten seconds, one call per packet', needsServer, async () => {
  const { reports, stdout, code } = await runScenario('class/deliveries.js', ['pattern'], { timeoutMs: 40000 });
  assert.strictEqual(code, 0, stdout);
  const [r] = reports;
  assert.strictEqual(r.error, null);
  assert.ok(r.frames >= 10.4 * 48000, `only ${r.frames} pattern frames arrived`);
  // Every call alike: the global object as receiver, (null, 4, a Buffer).
  assert.deepStrictEqual(r.shapes, [{ receiverIsGlobal: true, err: null, frameBytes: 4, isBuffer: true, argumentCount: 3 }]);
  assert.ok(r.wholeFrames);
  assert.ok(r.calls > 500, `${r.calls} calls`);
  assert.match(stdout, /^node-velora, createDevice\. \nnode-velora, _CaptureThreadProc \nnSamplesPerSec: 48000 \n/);
});

// On Linux both Node and the module's C stdio write standard output at once,
// to pipes and files alike, so the module's lines fall among the script's in
// program order.
test('log lines come in program order among the script\'s, to a pipe and to a file', needsServer, async (t) => {
  const expected = [
    'script: before construction', 'node-velora, createDevice. ', 'script: constructed',
    'node-velora, _CaptureThreadProc ', 'nSamplesPerSec: 48000 ', 'script: started',
    'node-velora, stopCapture ', 'script: stopped', 'cbAfter is not running. ',
  ];
  await t.test('pipe', async () => {
    const { stdout, code } = await runScenario('class/control.js', ['log-order']);
    assert.strictEqual(code, 0, stdout);
    assert.deepStrictEqual(stdout.split('\n').filter(Boolean), expected);
  });
  await t.test('file', async (t) => {
    const file = path.join(tmpdir(t), 'stdout.txt');
    const fd = fs.openSync(file, 'w');
    const { code, stderr } = await runScenario('class/control.js', ['log-order'], { stdout: fd })
      .finally(() => fs.closeSync(fd));
    assert.strictEqual(code, 0, stderr);
    assert.deepStrictEqual(fs.readFileSync(file, 'utf8').split('\n').filter(Boolean), expected);
  });
});

test('with nothing playing, polls deliver silence or empty buffers', needsServer, async () => {
  const { reports } = await runScenario('class/deliveries.js', ['idle']);
  const [r] = reports;
  assert.strictEqual(r.nonZero, 0);
  // Polls run every 10 ms: about a hundred calls in a second.
  assert.ok(r.calls >= 50 && r.calls <= 200, `${r.calls} calls`);
});

test('capture control follows its state table', needsServer, async (t) => {
  const scenarios = [
    {
      name: 'a second start while on starts nothing',
      scenario: 'second-start',
      reports: [[200, 200]],
      lines: { [threadLine]: 1, [stopLine]: 1, [endLine]: 1 },
    },
    {
      name: 'a stop while off only logs',
      scenario: 'stop-while-off',
      reports: [[200, 200]],
      lines: { [threadLine]: 0, [stopLine]: 2, [endLine]: 0 },
    },
    {
      name: 'a run started through one object stops through another',
      scenario: 'other-object',
      reports: [{ calls: true, late: 0 }],
      lines: { [threadLine]: 1, [stopLine]: 1, [endLine]: 1 },
    },
    {
      name: 'no call follows a stop made from inside the callback',
      scenario: 'stop-in-callback',
      reports: [3],
      lines: { [threadLine]: 1, [stopLine]: 1, [endLine]: 1 },
    },
    {
      name: 'a timer due during the start fires only after it returns',
      scenario: 'timer-during-start',
      reports: [['started', 'timer']],
      lines: { [threadLine]: 1, [stopLine]: 1, [endLine]: 1 },
    },
    {
      name: 'a quick stop and start keeps one thread and one pump',
      scenario: 'quick-cycles',
      reports: [{ moving: true }],
      lines: { [threadLine]: 6, [stopLine]: 6, [endLine]: 1 },
    },
    {
      name: 'a run without a registered function drops its packets harmlessly',
      scenario: 'unregistered',
      reports: [true],
      lines: { [threadLine]: 1, [stopLine]: 1, [endLine]: 1 },
    },
  ];
  for (const s of scenarios) {
    await t.test(s.name, async () => {
      const { reports, stdout, code } = await runScenario('class/control.js', [s.scenario]);
      assert.strictEqual(code, 0, stdout);
      assert.deepStrictEqual(reports, s.reports);
      for (const [line, n] of Object.entries(s.lines)) assert.strictEqual(countLines(stdout, line), n, `${JSON.stringify(line)} in ${stdout}`);
    });
  }
});

test('without a server a start fails, repeats do nothing, and a stop allows a new attempt', async () => {
  const { reports, stdout, code } = await runScenario('class/control.js', ['failed-starts'], { env: { PULSE_SERVER: noServer } });
  assert.strictEqual(code, 0);
  assert.deepStrictEqual(reports, [[200, 200, 200, 200, 200]]);
  assert.strictEqual(countLines(stdout, threadLine), 2);
  assert.strictEqual(countLines(stdout, endLine), 0);
});

test('SIGINT and SIGTERM stop a run and the process then exits by itself', needsServer, async (t) => {
  for (const signal of ['SIGINT', 'SIGTERM']) {
    await t.test(signal, async () => {
      const result = await runScenario('class/control.js', ['signal'], {
        onSpawn(child, out) {
          const poll = setInterval(() => {
            if (out.reports.length === 0) return;
            clearInterval(poll);
            setTimeout(() => { child.kill(signal); setTimeout(() => child.kill(signal), 300); }, 300);
          }, 20);
        },
      });
      assert.strictEqual(result.code, 0, `${result.signal} ${result.stderr}`);
      assert.deepStrictEqual(result.reports, ['started', { calls: true }]);
      assert.strictEqual(countLines(result.stdout, stopLine), 1);
      assert.strictEqual(countLines(result.stdout, endLine), 1);
    });
  }
});

test('the callback contract: async resources, retained buffers, throws and exits', needsServer, async (t) => {
  const callback = (name, options) => runScenario('class/callback.js', [name], options);

  await t.test('each call runs in a new nan:Callback:Call resource that is then destroyed', async () => {
    const { reports } = await callback('async-resources');
    const [r] = reports;
    assert.strictEqual(r.resources, 5);
    assert.deepStrictEqual(r.events, Array(5).fill('init before call after destroy'));
  });

  await t.test('a retained buffer keeps its bytes; changing it changes nothing later', async () => {
    const { reports } = await callback('retained-buffer');
    const [r] = reports;
    assert.deepStrictEqual([r.kept, r.untouched], [20, true]);
    // Later deliveries still carry the pattern: the scribbles stayed in the kept copies.
    assert.ok(r.frames > 0.9 * 48000, `${r.frames} ${r.error}`);
  });

  await t.test('a throwing function meets uncaughtException and deliveries go on', async () => {
    const { reports } = await callback('throws');
    assert.deepStrictEqual(reports, [{ more: true, all: true }]);
  });

  await t.test('a second registration takes over from the next delivery', async () => {
    const { reports } = await callback('second-registration');
    assert.deepStrictEqual(reports, [{ first: 3, firstAfter: 0, second: true }]);
  });

  await t.test('process.exit() inside the callback ends the process cleanly', async () => {
    const { code, signal, stdout } = await callback('exit-in-callback', { timeoutMs: 10000 });
    assert.strictEqual(signal, null);
    assert.strictEqual(code, 7);
    assert.strictEqual(countLines(stdout, threadLine), 1);
  });

  await t.test('process.exit() from a timer during a run ends the process cleanly', async () => {
    const { code, signal } = await callback('exit-from-timer', { timeoutMs: 10000 });
    assert.deepStrictEqual([code, signal], [3, null]);
  });
});

test('a construction during a run does not stall it', needsServer, async () => {
  const { reports, code } = await runScenario('class/control.js', ['construction-during-run']);
  assert.strictEqual(code, 0);
  assert.deepStrictEqual(reports, [{ moving: true, restarted: true }]);
});

test('a hundred stop-start cycles leak no thread, descriptor or memory', needsServer, async () => {
  const { reports, code } = await runScenario('class/cycles.js', [], { timeoutMs: 60000 });
  assert.strictEqual(code, 0);
  const [{ before, after, calls }] = reports;
  assert.ok(calls > 100);
  assert.strictEqual(after.threads, before.threads);
  assert.strictEqual(after.fds, before.fds);
  if (!instrumented) assert.ok(after.rss - before.rss < 8 * 1024 * 1024, `RSS grew by ${after.rss - before.rss} bytes`);
});

test('the server going away mid-run fails the run, releases the process, and a new start captures again', needsServer, async () => {
  const server = startPrivateServer();
  try {
    const { reports, code, stdout } = await runScenario('class/server-gone.js', ['restart'], { env: server.env });
    assert.strictEqual(code, 0, stdout);
    assert.deepStrictEqual(reports, [{ before: true, quiet: true, again: 200 }, { resumed: true }]);
    assert.strictEqual(countLines(stdout, threadLine), 2);
  } finally {
    server.stop();
  }
});

test('a run that fails on its own lets the process exit by itself', needsServer, async () => {
  const server = startPrivateServer();
  try {
    const { reports, code } = await runScenario('class/server-gone.js', ['exit'], { env: server.env, timeoutMs: 15000 });
    assert.strictEqual(code, 0);
    assert.deepStrictEqual(reports, ['exited']);
  } finally {
    server.stop();
  }
});
