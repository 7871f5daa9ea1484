'use strict';
// Whole capture runs against the private sound server.
const { test } = require('node:test');
const assert = require('node:assert');
const { runNode, noServer, startPrivateServer, instrumented } = require('./support');

const stopLine = 'node-velora, stopCapture \n';
const endLine = 'cbAfter is not running. \n';
const threadLine = 'node-velora, _CaptureThreadProc \n';
const count = (text, line) => text.split(line).length - 1;
const needsServer = { skip: process.env.PULSE_SERVER ? false : 'no private sound server (run scripts/test.sh)' };

test('a played pattern arrives sample-exact over ten seconds, one call per packet', needsServer, async () => {
  const source = `
    const chunks = [];
    const shapes = new Set();
    let empty = 0;
    const object = new Velora();
    object.registerCapture(function (err, frameBytes, buffer) {
      shapes.add(JSON.stringify([this === globalThis, err, frameBytes, Buffer.isBuffer(buffer), arguments.length]));
      if (buffer.length === 0) empty++;
      else chunks.push(buffer);
    });
    object.startCapture();
    const player = pattern.playPattern({ seconds: 10.5 });
    player.on('exit', async () => {
      await sleep(400);
      object.stopCapture();
      const bytes = Buffer.concat(chunks);
      let frames = -1, error = null;
      try { frames = pattern.checkPattern(bytes, 2); } catch (e) { error = e.message; }
      report({ frames, error, shapes: [...shapes], calls: chunks.length, empty,
               wholeFrames: chunks.every((c) => c.length % 4 === 0) });
    });`;
  const { reports, stdout, code } = await runNode(source, { timeoutMs: 40000 });
  assert.strictEqual(code, 0, stdout);
  const [r] = reports;
  assert.strictEqual(r.error, null);
  assert.ok(r.frames >= 10.4 * 48000, `only ${r.frames} pattern frames arrived`);
  assert.deepStrictEqual(r.shapes, [JSON.stringify([true, null, 4, true, 3])]);
  assert.ok(r.wholeFrames);
  assert.ok(r.calls > 500, `${r.calls} calls`);
  assert.match(stdout, /^node-velora, createDevice\. \nnode-velora, _CaptureThreadProc \nnSamplesPerSec: 48000 \n/);
});

test('with nothing playing, polls deliver silence or empty buffers', needsServer, async () => {
  const source = `
    const sizes = [];
    let nonZero = 0;
    const object = new Velora();
    object.registerCapture((err, frameBytes, buffer) => {
      sizes.push(buffer.length);
      for (const b of buffer) if (b !== 0) { nonZero++; break; }
    });
    object.startCapture();
    setTimeout(() => { object.stopCapture(); report({ calls: sizes.length, nonZero }); }, 1000);`;
  const { reports } = await runNode(source);
  const [r] = reports;
  assert.strictEqual(r.nonZero, 0);
  // Polls run every 10 ms: about a hundred calls in a second.
  assert.ok(r.calls >= 50 && r.calls <= 200, `${r.calls} calls`);
});

test('capture control follows its state table', needsServer, async (t) => {
  const scenarios = [
    {
      name: 'a second start while on starts nothing',
      source: `const o = new Velora(); o.registerCapture(() => {});
        report([o.startCapture(), o.startCapture()]);
        setTimeout(() => o.stopCapture(), 200);`,
      reports: [[200, 200]],
      lines: { [threadLine]: 1, [stopLine]: 1, [endLine]: 1 },
    },
    {
      name: 'a stop while off only logs',
      source: `const o = new Velora(); report([o.stopCapture(), o.stopCapture()]);`,
      reports: [[200, 200]],
      lines: { [threadLine]: 0, [stopLine]: 2, [endLine]: 0 },
    },
    {
      name: 'a run started through one object stops through another',
      source: `const a = new Velora(); const b = new Velora(); let calls = 0, late = 0, stopped = false;
        a.registerCapture(() => { calls++; if (stopped) late++; });
        a.startCapture();
        setTimeout(() => { b.stopCapture(); stopped = true;
          setTimeout(() => report({ calls: calls > 0, late }), 300); }, 300);`,
      reports: [{ calls: true, late: 0 }],
      lines: { [threadLine]: 1, [stopLine]: 1, [endLine]: 1 },
    },
    {
      name: 'no call follows a stop made from inside the callback',
      source: `const o = new Velora(); let calls = 0;
        o.registerCapture(() => { calls++; if (calls === 3) o.stopCapture(); });
        o.startCapture();
        setTimeout(() => report(calls), 500);`,
      reports: [3],
      lines: { [threadLine]: 1, [stopLine]: 1, [endLine]: 1 },
    },
    {
      name: 'a timer due during the start fires only after it returns',
      source: `const o = new Velora(); o.registerCapture(() => {});
        const order = []; setTimeout(() => order.push('timer'), 0);
        const until = Date.now() + 20; while (Date.now() < until);
        o.startCapture(); order.push('started');
        setTimeout(() => { o.stopCapture(); report(order); }, 100);`,
      reports: [['started', 'timer']],
      lines: { [threadLine]: 1, [stopLine]: 1, [endLine]: 1 },
    },
    {
      name: 'a quick stop and start keeps one thread and one pump',
      source: `const o = new Velora(); let calls = 0; o.registerCapture(() => calls++);
        for (let i = 0; i < 5; i++) { o.startCapture(); o.stopCapture(); }
        o.startCapture();
        setTimeout(() => { const before = calls; setTimeout(() => { o.stopCapture();
          report({ moving: calls > before }); }, 200); }, 100);`,
      reports: [{ moving: true }],
      lines: { [threadLine]: 6, [stopLine]: 6, [endLine]: 1 },
    },
    {
      name: 'a run without a registered function drops its packets harmlessly',
      source: `const o = new Velora(); o.startCapture();
        setTimeout(() => { let calls = 0; o.registerCapture(() => calls++);
          setTimeout(() => { o.stopCapture(); report(calls > 0); }, 200); }, 200);`,
      reports: [true],
      lines: { [threadLine]: 1, [stopLine]: 1, [endLine]: 1 },
    },
  ];
  for (const s of scenarios) {
    await t.test(s.name, async () => {
      const { reports, stdout, code } = await runNode(s.source);
      assert.strictEqual(code, 0, stdout);
      assert.deepStrictEqual(reports, s.reports);
      for (const [line, n] of Object.entries(s.lines)) assert.strictEqual(count(stdout, line), n, `${JSON.stringify(line)} in ${stdout}`);
    });
  }
});

test('without a server a start fails, repeats do nothing, and a stop allows a new attempt', async () => {
  const source = `const o = new Velora();
    report([o.startCapture(), o.startCapture(), o.stopCapture(), o.startCapture(), o.stopCapture()]);`;
  const { reports, stdout, code } = await runNode(source, { env: { PULSE_SERVER: noServer } });
  assert.strictEqual(code, 0);
  assert.deepStrictEqual(reports, [[200, 200, 200, 200, 200]]);
  assert.strictEqual(count(stdout, threadLine), 2);
  assert.strictEqual(count(stdout, endLine), 0);
});

test('SIGINT and SIGTERM stop a run and the process then exits by itself', needsServer, async (t) => {
  for (const signal of ['SIGINT', 'SIGTERM']) {
    await t.test(signal, async () => {
      const source = `const o = new Velora(); let calls = 0; o.registerCapture(() => calls++);
        o.startCapture(); report('started');
        process.on('exit', () => report({ calls: calls > 0 }));`;
      const result = await runNode(source, {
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
      assert.strictEqual(count(result.stdout, stopLine), 1);
      assert.strictEqual(count(result.stdout, endLine), 1);
    });
  }
});

test('the callback contract: async resources, retained buffers, throws and exits', needsServer, async (t) => {
  await t.test('each call runs in a new nan:Callback:Call resource that is then destroyed', async () => {
    const source = `const hooks = require('async_hooks');
      const events = []; const ours = new Set();
      hooks.createHook({
        init(id, type) { if (type === 'nan:Callback:Call') { ours.add(id); events.push('init'); } },
        before(id) { if (ours.has(id)) events.push('before'); },
        after(id) { if (ours.has(id)) events.push('after'); },
        destroy(id) { if (ours.has(id)) events.push('destroy'); },
      }).enable();
      const o = new Velora(); let calls = 0;
      o.registerCapture(() => { calls++; events.push('call'); if (calls === 5) o.stopCapture(); });
      o.startCapture();
      setTimeout(() => report({ events: events.join(' '), resources: ours.size }), 300);`;
    const { reports } = await runNode(source);
    const [r] = reports;
    assert.strictEqual(r.resources, 5);
    assert.strictEqual(r.events, Array(5).fill('init before call after destroy').join(' '));
  });

  await t.test('a retained buffer keeps its bytes; changing it changes nothing later', async () => {
    const source = `const o = new Velora(); const arrived = []; const kept = [];
      o.registerCapture((e, n, buffer) => {
        arrived.push(Buffer.from(buffer));
        if (kept.length < 20 && buffer.length) { kept.push(buffer); buffer.fill(0x55); }
      });
      o.startCapture(); const player = pattern.playPattern({ seconds: 1 });
      player.on('exit', async () => { await sleep(200); o.stopCapture();
        let frames = 0; try { frames = pattern.checkPattern(Buffer.concat(arrived), 2); } catch (err) { frames = err.message; }
        report({ kept: kept.length, untouched: kept.every((b) => b.every((x) => x === 0x55)), frames }); });`;
    const { reports } = await runNode(source);
    const [r] = reports;
    assert.deepStrictEqual([r.kept, r.untouched], [20, true]);
    // Later deliveries still carry the pattern: the scribbles stayed in the kept copies.
    assert.ok(r.frames > 0.9 * 48000, String(r.frames));
  });

  await t.test('a throwing function meets uncaughtException and deliveries go on', async () => {
    const source = `const o = new Velora(); let calls = 0, caught = 0;
      process.on('uncaughtException', (err) => { if (err.message === 'boom') caught++; });
      o.registerCapture(() => { calls++; throw new Error('boom'); });
      o.startCapture();
      setTimeout(() => { o.stopCapture(); report({ more: calls >= 10, all: caught === calls }); }, 300);`;
    const { reports } = await runNode(source);
    assert.deepStrictEqual(reports, [{ more: true, all: true }]);
  });

  await t.test('a second registration takes over from the next delivery', async () => {
    const source = `const o = new Velora(); let first = 0, second = 0, firstAfter = 0, swapped = false;
      o.registerCapture(() => { if (swapped) firstAfter++; if (++first === 3) { o.registerCapture(() => second++); swapped = true; } });
      o.startCapture();
      setTimeout(() => { o.stopCapture(); report({ first, firstAfter, second: second > 0 }); }, 300);`;
    const { reports } = await runNode(source);
    assert.deepStrictEqual(reports, [{ first: 3, firstAfter: 0, second: true }]);
  });

  await t.test('process.exit() inside the callback ends the process cleanly', async () => {
    const source = `const o = new Velora(); o.registerCapture(() => process.exit(7)); o.startCapture();`;
    const { code, signal, stdout } = await runNode(source, { timeoutMs: 10000 });
    assert.strictEqual(signal, null);
    assert.strictEqual(code, 7);
    assert.strictEqual(count(stdout, threadLine), 1);
  });

  await t.test('process.exit() from a timer during a run ends the process cleanly', async () => {
    const source = `const o = new Velora(); o.registerCapture(() => {}); o.startCapture(); setTimeout(() => process.exit(3), 200);`;
    const { code, signal } = await runNode(source, { timeoutMs: 10000 });
    assert.deepStrictEqual([code, signal], [3, null]);
  });
});

test('a construction during a run does not stall it', needsServer, async () => {
  const source = `const o = new Velora(); let calls = 0; o.registerCapture(() => calls++);
    o.startCapture();
    setTimeout(() => { new Velora(); new Velora(); const before = calls;
      setTimeout(() => { const moving = calls - before; o.stopCapture();
        setTimeout(() => { const restart = calls; o.startCapture();
          setTimeout(() => { o.stopCapture(); report({ moving: moving > 10, restarted: calls > restart }); }, 300); }, 100); }, 300); }, 200);`;
  const { reports, code } = await runNode(source);
  assert.strictEqual(code, 0);
  assert.deepStrictEqual(reports, [{ moving: true, restarted: true }]);
});

test('a hundred stop-start cycles leak no thread, descriptor or memory', needsServer, async () => {
  const source = `const fs = require('fs');
    const threads = () => fs.readdirSync('/proc/self/task').length;
    const fds = () => fs.readdirSync('/proc/self/fd').length;
    const o = new Velora(); let calls = 0; o.registerCapture(() => calls++);
    const cycle = async () => { o.startCapture(); await sleep(30); o.stopCapture(); await sleep(30); };
    (async () => {
      for (let i = 0; i < 10; i++) await cycle();
      await sleep(200); global.gc && gc();
      const before = { threads: threads(), fds: fds(), rss: process.memoryUsage().rss };
      for (let i = 0; i < 100; i++) await cycle();
      await sleep(200); global.gc && gc();
      report({ before, after: { threads: threads(), fds: fds(), rss: process.memoryUsage().rss }, calls });
    })();`;
  const { reports, code } = await runNode(source, { timeoutMs: 60000 });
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
    const source = `const { execFileSync } = require('child_process');
      const script = (...a) => execFileSync('bash', [process.env.SOUND_SCRIPT, ...a], { stdio: 'ignore' });
      const o = new Velora(); let calls = 0; o.registerCapture(() => calls++);
      o.startCapture();
      (async () => {
        await sleep(300); script('stop');
        await sleep(1000); const afterFailure = calls; await sleep(500);
        const quiet = calls === afterFailure;
        report({ before: afterFailure > 0, quiet, again: o.startCapture() });
        script('start'); new Velora();
        o.stopCapture(); o.startCapture(); const resumed = calls; await sleep(300);
        o.stopCapture();
        report({ resumed: calls > resumed });
      })();`;
    const { reports, code, stdout } = await runNode(source, {
      env: { ...server.env, SOUND_SCRIPT: require('./support').soundServerScript },
      timeoutMs: 30000,
    });
    assert.strictEqual(code, 0, stdout);
    assert.deepStrictEqual(reports, [{ before: true, quiet: true, again: 200 }, { resumed: true }]);
    assert.strictEqual(count(stdout, threadLine), 2);
  } finally {
    server.stop();
  }
});

test('a run that fails on its own lets the process exit by itself', needsServer, async () => {
  const server = startPrivateServer();
  try {
    const source = `const { execFileSync } = require('child_process');
      const o = new Velora(); o.registerCapture(() => {}); o.startCapture();
      setTimeout(() => execFileSync('bash', [process.env.SOUND_SCRIPT, 'stop'], { stdio: 'ignore' }), 200);
      process.on('exit', () => report('exited'));`;
    const { reports, code } = await runNode(source, {
      env: { ...server.env, SOUND_SCRIPT: require('./support').soundServerScript },
      timeoutMs: 15000,
    });
    assert.strictEqual(code, 0);
    assert.deepStrictEqual(reports, ['exited']);
  } finally {
    server.stop();
  }
});
