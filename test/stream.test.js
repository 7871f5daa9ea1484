'use strict';
// The capture stream, run in child processes against the sound server.
const { test } = require('node:test');
const assert = require('node:assert');
const {
  runScenario, noServer, startPrivateServer, needsServer, createLine, stopLine, countLines,
} = require('./support');

test('a played pattern comes through whole and in order, one chunk per non-empty packet', needsServer, async () => {
  const { reports, code, stdout, stderr } = await runScenario('stream-pattern.js', ['3', '48000', '2']);
  assert.strictEqual(code, 0, stdout + stderr);
  const [r] = reports;
  assert.strictEqual(r.error, null);
  assert.ok(r.frames >= 2.95 * 48000, `only ${r.frames} pattern frames`);
  assert.ok(r.same, `${r.chunks} chunks do not match the packets`);
  assert.ok(r.chunks > 100, `${r.chunks} chunks`);
  const basics = ([name, f, at]) => [name, f && { channels: f.channels, sampleRate: f.sampleRate, frameBytes: f.frameBytes,
    rateSource: f.rateSource }, at];
  assert.deepStrictEqual(r.events.map(basics), [['format', { channels: 2, sampleRate: 48000, frameBytes: 4, rateSource: 'device' }, 0]]);
  assert.strictEqual(r.running, false);
  assert.strictEqual(countLines(stdout, stopLine), 1);
});

test('a stream ends by stop or destroy, stops the capture, and the process then exits by itself', needsServer, async (t) => {
  // [name, case of scenarios/stream-end.js, the stream's events]
  const cases = [
    ['stop()', 'stop', ['end', 'close']],
    ['stop() from a data handler', 'stop-in-data', ['end', 'close']],
    ['destroy()', 'destroy', ['close']],
    ['destroy(error)', 'destroy-error', ['error mine', 'close']],
  ];
  for (const [name, scenario, events] of cases) {
    await t.test(name, async () => {
      const { reports, code, stdout, stderr } = await runScenario('stream-end.js', [scenario], { timeoutMs: 15000 });
      assert.strictEqual(code, 0, stdout + stderr);
      assert.deepStrictEqual(reports, [{ events, late: 0, chunks: true, running: false, packetsAfter: 0 }]);
      assert.strictEqual(countLines(stdout, stopLine), 1);
    });
  }
});

test('only one capture stream at a time; the running one is unharmed and a later one may start', needsServer, async () => {
  const { reports, code, stdout } = await runScenario('stream-busy.js', [], { timeoutMs: 15000 });
  assert.strictEqual(code, 0, stdout);
  assert.deepStrictEqual(reports, [
    { busy: ['ERR_VELORA_BUSY', 'velora: a capture is already running in this process; only one can run at a time: stop or destroy the other stream first'],
      moving: true },
    { second: true },
  ]);
});

test('a full stream drops whole packets and says so, or keeps them all when asked to', needsServer, async (t) => {
  for (const overflow of ['drop', 'buffer']) {
    await t.test(overflow, async () => {
      const { reports, code, stdout } = await runScenario('stream-overflow.js', [overflow], { timeoutMs: 15000 });
      assert.strictEqual(code, 0, stdout);
      const [r] = reports;
      assert.strictEqual(r.counted, true);
      assert.strictEqual(r.same, true);
      if (overflow === 'drop') {
        assert.ok(r.dropEvents > 0, 'nothing was dropped');
        assert.strictEqual(r.bounded, true);
      } else {
        assert.strictEqual(r.dropEvents, 0);
        assert.strictEqual(r.over, true);
      }
    });
  }
});

test('SIGINT and SIGTERM end a stream cleanly and the process exits by itself', needsServer, async (t) => {
  for (const signal of ['SIGINT', 'SIGTERM']) {
    await t.test(signal, async () => {
      const result = await runScenario('stream-end.js', ['signal', signal], {
        onSpawn(child, out) {
          const poll = setInterval(() => {
            if (out.reports.length === 0) return;
            clearInterval(poll);
            child.kill(signal);
          }, 20);
        },
        timeoutMs: 15000,
      });
      assert.deepStrictEqual([result.code, result.signal], [0, null], result.stderr);
      assert.deepStrictEqual(result.reports, ['started', { events: ['end', 'close'], listeners: 0 }]);
    });
  }
});

test('a blocked script thread does not pass for a run that ended', needsServer, async () => {
  const { reports, code } = await runScenario('stream-watchdog.js', ['blocked'], { timeoutMs: 15000 });
  assert.strictEqual(code, 0);
  assert.deepStrictEqual(reports, [{ errors: 0, running: true, moving: true }]);
});

test('a run that ends on its own becomes an error event, and the process exits by itself', async (t) => {
  const cases = [
    { name: 'the server goes away mid-run', ...needsServer, server: true, scenario: 'server-gone', chunks: true },
    { name: 'there is no server at all', scenario: 'no-server', env: { PULSE_SERVER: noServer }, chunks: false },
  ];
  for (const c of cases) {
    await t.test(c.name, { skip: c.skip }, async () => {
      const server = c.server ? startPrivateServer() : null;
      try {
        const env = server ? server.env : c.env;
        const { reports, code, stdout, stderr } = await runScenario('stream-watchdog.js', [c.scenario],
          { env, timeoutMs: 20000 });
        assert.strictEqual(code, 0, stdout + stderr);
        const [r] = reports;
        assert.strictEqual(r.chunks, c.chunks);
        assert.strictEqual(r.running, false);
        assert.strictEqual(r.events.length, 2, JSON.stringify(r.events));
        const [[errCode, message, after], close] = r.events;
        assert.deepStrictEqual(close, ['close']);
        assert.strictEqual(errCode, 'ERR_VELORA_CAPTURE_ENDED');
        assert.match(message, /the capture ended on its own \(no packet for 500 ms\)/);
        assert.ok(after >= 450 && after < 2500, `error came ${after} ms after the server went`);
        assert.strictEqual(countLines(stdout, stopLine), 1);
      } finally {
        if (server) server.stop();
      }
    });
  }
});

test('bad options are refused before anything starts', async () => {
  const cases = [
    [{ highWaterMark: 0 }, 'RangeError', /highWaterMark must be a positive number/],
    [{ watchdogMs: -5 }, 'RangeError', /watchdogMs must be a positive number/],
    [{ sampleRate: 'fast' }, 'TypeError', /sampleRate must be a positive number/],
    [{ overflow: 'never' }, 'RangeError', /overflow must be 'drop' or 'buffer'/],
  ];
  const { reports, code, stdout } = await runScenario('stream-options.js', cases.map((c) => JSON.stringify(c[0])),
    { env: { PULSE_SERVER: noServer } });
  assert.strictEqual(code, 0);
  assert.strictEqual(reports.length, cases.length + 1);
  cases.forEach(([, name, message], i) => {
    assert.strictEqual(reports[i][0], name);
    assert.match(reports[i][1], message);
  });
  // Nothing was constructed: no device was acquired.
  assert.strictEqual(countLines(stdout, createLine), 0);
});

// The stream's own logic, driven by a stand-in for the class: packets go in
// exactly when and as the test says.
const { CaptureStream } = require('../lib/stream');
class FakeVelora {
  constructor() {
    FakeVelora.last = this;
    this.log = [];
  }
  registerCapture(fn) {
    this.fn = fn;
    this.log.push('register');
  }
  startCapture() {
    this.log.push('start');
    return 200;
  }
  stopCapture() {
    this.log.push('stop');
    return 200;
  }
  deliver(frameBytes, bytes) {
    this.fn.call(globalThis, null, frameBytes, Buffer.isBuffer(bytes) ? bytes : Buffer.alloc(bytes, 1));
  }
}
const fakeStream = (options) => new CaptureStream(FakeVelora, { sampleRate: 44100, handleSignals: false, ...options });

test('stream logic: chunks in order, empties skipped, format first', async () => {
  const stream = fakeStream();
  const fake = FakeVelora.last;
  const seen = [];
  stream.on('format', (f) => seen.push(['format', f]));
  stream.on('data', (c) => seen.push(['data', c[0]]));
  const sent = [Buffer.alloc(0), Buffer.from([1, 0, 0, 0]), Buffer.alloc(0), Buffer.from([2, 0, 0, 0, 3, 0, 0, 0])];
  for (const b of sent) fake.deliver(12, b);
  stream.stop();
  fake.deliver(12, Buffer.from([9, 9, 9, 9]));
  await new Promise((resolve) => stream.on('close', resolve));
  assert.deepStrictEqual(seen, [
    ['format', { channels: 6, sampleRate: 44100, frameBytes: 12, rateSource: 'option', layout: Array(6).fill(null),
      channelMask: 0, device: null }], ['data', 1], ['data', 2]]);
  assert.deepStrictEqual(fake.log, ['register', 'start', 'stop', 'register']);
});

test('stream logic: a full stream drops exactly what does not fit', async (t) => {
  // [highWaterMark, packet sizes, overflow] -> [kept sizes, dropped sizes]
  const cases = [
    [10, [4, 4, 4, 4, 4], 'drop', [4, 4, 4], [4, 4]],
    [8, [8, 1, 8], 'drop', [8], [1, 8]],
    [100, [40, 40, 40], 'drop', [40, 40, 40], []],
    [10, [4, 4, 4, 4, 4], 'buffer', [4, 4, 4, 4, 4], []],
  ];
  for (const [highWaterMark, sizes, overflow, kept, dropped] of cases) {
    await t.test(`${overflow} at ${highWaterMark}: ${sizes}`, async () => {
      const stream = fakeStream({ highWaterMark, overflow });
      const drops = [];
      stream.on('drop', (info) => drops.push(info));
      for (const n of sizes) FakeVelora.last.deliver(4, n);
      stream.stop();
      const got = [];
      for await (const chunk of stream) got.push(chunk.length);
      assert.strictEqual(got.reduce((a, b) => a + b, 0), kept.reduce((a, b) => a + b, 0));
      assert.deepStrictEqual(drops.map((d) => d.bytes), dropped);
      let total = 0;
      assert.deepStrictEqual(drops, dropped.map((bytes, i) => ({ bytes, packets: i + 1, totalBytes: (total += bytes) })));
      assert.deepStrictEqual(stream.dropped, { packets: dropped.length, bytes: total });
    });
  }
});

test('stream logic: silence past the watchdog is an error and stops the capture', async (t) => {
  for (const watchdogMs of [150, 400]) {
    await t.test(`${watchdogMs} ms`, async () => {
      const started = Date.now();
      const stream = fakeStream({ watchdogMs });
      const fake = FakeVelora.last;
      // Calls keep it alive for a while, then stop.
      const feed = setInterval(() => fake.deliver(4, 0), 10);
      setTimeout(() => clearInterval(feed), 300);
      const err = await new Promise((resolve) => stream.on('error', resolve));
      const after = Date.now() - started;
      assert.strictEqual(err.code, 'ERR_VELORA_CAPTURE_ENDED');
      assert.ok(after >= 300 + watchdogMs - 20 && after < 300 + watchdogMs + 250, `error after ${after} ms`);
      assert.deepStrictEqual(fake.log, ['register', 'start', 'stop', 'register']);
      assert.strictEqual(stream.running, false);
      // The slot is free again.
      fakeStream().destroy();
    });
  }
});

test('stream logic: a second stream is refused while one runs, and allowed after', () => {
  const first = fakeStream();
  assert.throws(() => fakeStream(), { code: 'ERR_VELORA_BUSY' });
  assert.strictEqual(first.running, true);
  first.destroy();
  const second = fakeStream();
  assert.strictEqual(second.running, true);
  second.stop();
  assert.strictEqual(second.running, false);
});

test('stream logic: stopping or destroying from the format event delivers nothing more', async (t) => {
  for (const how of ['stop', 'destroy']) {
    await t.test(how, async () => {
      const stream = fakeStream(null);
      const errors = [];
      const chunks = [];
      stream.on('error', (err) => errors.push(err));
      stream.on('format', () => stream[how]());
      stream.on('data', (c) => chunks.push(c));
      FakeVelora.last.deliver(4, 8);
      FakeVelora.last.deliver(4, 8);
      await new Promise((resolve) => stream.on('close', resolve));
      assert.deepStrictEqual([errors, chunks, stream.running], [[], [], false]);
    });
  }
});

test('the stream reports the format of the server it captures from', needsServer, async (t) => {
  // The sound server script gives a 6-channel sink the 5.1 map; the player
  // uses the same one, or the server would remix the pattern.
  for (const [rate, channels] of [[44100, 6], [96000, 1]]) {
    await t.test(`${rate} Hz, ${channels} channels`, async () => {
      const server = startPrivateServer({ rate, channels });
      try {
        const { reports, code, stdout } = await runScenario('stream-pattern.js', ['1', String(rate), String(channels)],
          { env: server.env, timeoutMs: 20000 });
        assert.strictEqual(code, 0, stdout);
        const [r] = reports;
        const formats = r.events.filter(([name]) => name === 'format')
          .map(([, { channels, sampleRate, frameBytes, rateSource }]) => ({ channels, sampleRate, frameBytes, rateSource }));
        assert.deepStrictEqual(formats, [{ channels, sampleRate: rate, frameBytes: channels * 2, rateSource: 'device' }]);
        assert.strictEqual(r.wrongSize, 0);
        assert.ok(r.frames >= 0.95 * rate, `pattern: ${r.frames} ${r.error}`);
        assert.deepStrictEqual([r.lookup.sampleRate, r.lookup.channels, r.lookup.source], [rate, channels, 'device']);
      } finally {
        server.stop();
      }
    });
  }
});
