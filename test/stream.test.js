'use strict';
// The capture stream, run in child processes against the sound server.
const { test } = require('node:test');
const assert = require('node:assert');
const { runNode, packagePath, noServer, startPrivateServer, soundServerScript } = require('./support');

const needsServer = { skip: process.env.PULSE_SERVER ? false : 'no private sound server (run scripts/test.sh)' };
const stopLine = 'node-velora, stopCapture \n';
const count = (text, line) => text.split(line).length - 1;

// Loads the package and records every packet the class delivers, so that a
// scenario can compare the stream's chunks with the packets themselves.
const prelude = `
const velora = require(${JSON.stringify(packagePath)});
const packets = [];
const register = Velora.prototype.registerCapture;
Velora.prototype.registerCapture = function (fn) {
  if (typeof fn !== 'function') return register.apply(this, arguments);
  return register.call(this, function (err, frameBytes, pcm) { packets.push(pcm); return fn.apply(this, arguments); });
};
const nonEmpty = () => packets.filter((p) => p.length > 0);
`;
const scenario = (source, options) => runNode(prelude + source, options);

test('a played pattern comes through whole and in order, one chunk per non-empty packet', needsServer, async () => {
  const { reports, code, stdout, stderr } = await scenario(`
    const chunks = [];
    const events = [];
    const stream = velora.createCaptureStream();
    stream.on('format', (f) => events.push(['format', f, chunks.length]));
    stream.on('data', (c) => chunks.push(c));
    stream.on('drop', () => events.push(['drop']));
    stream.on('end', () => {
      const sent = nonEmpty();
      let frames = -1, error = null;
      try { frames = pattern.checkPattern(Buffer.concat(chunks), 2); } catch (e) { error = e.message; }
      report({ frames, error, events, same: chunks.length === sent.length && chunks.every((c, i) => c === sent[i]),
        chunks: chunks.length, empties: packets.length - sent.length, running: stream.running });
    });
    const player = pattern.playPattern({ seconds: 3 });
    player.on('exit', () => setTimeout(() => stream.stop(), 400));`, { timeoutMs: 30000 });
  assert.strictEqual(code, 0, stdout + stderr);
  const [r] = reports;
  assert.strictEqual(r.error, null);
  assert.ok(r.frames >= 2.95 * 48000, `only ${r.frames} pattern frames`);
  assert.ok(r.same, `${r.chunks} chunks do not match the packets`);
  assert.ok(r.chunks > 100, `${r.chunks} chunks`);
  assert.deepStrictEqual(r.events, [['format', { channels: 2, sampleRate: 48000, frameBytes: 4, rateSource: 'pactl' }, 0]]);
  assert.strictEqual(r.running, false);
  assert.strictEqual(count(stdout, stopLine), 1);
});

test('a stream ends by stop or destroy, stops the capture, and the process then exits by itself', needsServer, async (t) => {
  const cases = [
    { name: 'stop()', end: 'stream.stop()', events: ['end', 'close'] },
    { name: 'stop() from a data handler', end: null, inData: 'stream.stop()', events: ['end', 'close'] },
    { name: 'destroy()', end: 'stream.destroy()', events: ['close'] },
    { name: 'destroy(error)', end: "stream.destroy(new Error('mine'))", events: ['error mine', 'close'] },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      const { reports, code, stdout, stderr } = await scenario(`
        const events = []; let chunks = 0, late = 0, ended = false;
        const stream = velora.createCaptureStream();
        stream.on('data', () => { chunks++; if (ended) late++; ${c.inData ? `if (chunks === 5) { ${c.inData}; ended = true; }` : ''} });
        for (const e of ['end', 'close']) stream.on(e, () => events.push(e));
        stream.on('error', (err) => events.push('error ' + err.message));
        const player = pattern.playPattern({ seconds: 1 });
        ${c.end ? `setTimeout(() => { ${c.end}; ended = true; }, 500);` : ''}
        process.on('exit', () => {
          player.kill();
          report({ events, late, chunks: chunks > 0, running: stream.running, packetsAfter: packets.length - seen });
        });
        let seen = Infinity;
        stream.on('close', () => { seen = packets.length; });`, { timeoutMs: 15000 });
      assert.strictEqual(code, 0, stdout + stderr);
      assert.deepStrictEqual(reports, [{ events: c.events, late: 0, chunks: true, running: false, packetsAfter: 0 }]);
      assert.strictEqual(count(stdout, stopLine), 1);
    });
  }
});

test('only one capture stream at a time; the running one is unharmed and a later one may start', needsServer, async () => {
  const { reports, code, stdout } = await scenario(`
    const first = velora.createCaptureStream();
    let chunks = 0; first.on('data', () => chunks++);
    const player = pattern.playPattern({ seconds: 2 });
    const attempt = () => { try { velora.createCaptureStream(); return 'created'; } catch (e) { return [e.code, e.message]; } };
    (async () => {
      await sleep(300);
      const busy = attempt();
      const before = chunks; await sleep(300);
      report({ busy, moving: chunks > before });
      first.stop();
      await new Promise((resolve) => first.on('close', resolve));
      const second = velora.createCaptureStream();
      let more = 0; second.on('data', () => more++);
      await sleep(300); second.destroy(); player.kill();
      report({ second: more > 0 });
    })();`, { timeoutMs: 15000 });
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
      const { reports, code, stdout } = await scenario(`
        const highWaterMark = 64 * 1024;
        const stream = velora.createCaptureStream({ highWaterMark, overflow: '${overflow}' });
        const dropped = new Set(); let dropEvents = 0, dropBytes = 0, maxHeld = 0;
        stream.on('drop', (info) => { dropEvents++; dropBytes += info.bytes; dropped.add(packets[packets.length - 1]);
          if (info.packets !== dropEvents || info.totalBytes !== dropBytes) report('bad drop counts'); });
        const player = pattern.playPattern({ seconds: 2 });
        // Nothing reads for a second, then everything is read.
        const watch = setInterval(() => { maxHeld = Math.max(maxHeld, stream.readableLength); }, 5);
        setTimeout(() => {
          clearInterval(watch);
          const chunks = [];
          stream.on('data', (c) => chunks.push(c));
          stream.on('end', () => {
            const kept = nonEmpty().filter((p) => !dropped.has(p));
            report({ dropEvents, counted: stream.dropped.packets === dropEvents && stream.dropped.bytes === dropBytes,
              same: kept.length === chunks.length && kept.every((p, i) => p === chunks[i]),
              bounded: maxHeld < highWaterMark + 32768, over: maxHeld > highWaterMark });
          });
          player.on('exit', () => stream.stop());
        }, 1000);`, { timeoutMs: 15000 });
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
      const result = await scenario(`
        const stream = velora.createCaptureStream(); const events = [];
        stream.on('data', () => {});
        for (const e of ['end', 'close', 'error']) stream.on(e, () => events.push(e));
        setTimeout(() => report('started'), 200);
        process.on('exit', () => report({ events, listeners: process.listenerCount('${signal}') }));`, {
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
  const { reports, code } = await scenario(`
    const stream = velora.createCaptureStream({ watchdogMs: 300 });
    let errors = 0, chunks = 0;
    stream.on('error', () => errors++);
    stream.on('data', () => chunks++);
    setTimeout(() => {
      const until = Date.now() + 1200; while (Date.now() < until);
      const before = chunks;
      setTimeout(() => { report({ errors, running: stream.running, moving: chunks > before }); stream.stop(); }, 500);
    }, 200);
    const player = pattern.playPattern({ seconds: 2.5 });`, { timeoutMs: 15000 });
  assert.strictEqual(code, 0);
  assert.deepStrictEqual(reports, [{ errors: 0, running: true, moving: true }]);
});

test('a run that ends on its own becomes an error event, and the process exits by itself', async (t) => {
  const cases = [
    {
      name: 'the server goes away mid-run',
      ...needsServer,
      server: true,
      source: `setTimeout(() => { require('child_process').execFileSync('bash', [process.env.SOUND_SCRIPT, 'stop'], { stdio: 'ignore' });
        gone = performance.now(); }, 400);
        pattern.playPattern({ seconds: 1 });`,
      chunks: true,
    },
    { name: 'there is no server at all', env: { PULSE_SERVER: noServer }, source: '', chunks: false },
  ];
  for (const c of cases) {
    await t.test(c.name, { skip: c.skip }, async () => {
      const server = c.server ? startPrivateServer() : null;
      try {
        const env = server ? { ...server.env, SOUND_SCRIPT: soundServerScript } : c.env;
        const { reports, code, stdout, stderr } = await scenario(`
          const { performance } = require('perf_hooks');
          let gone = performance.now(), chunks = 0; const events = [];
          const stream = velora.createCaptureStream({ watchdogMs: 500 });
          stream.on('data', () => chunks++);
          stream.on('error', (err) => events.push([err.code, err.message, Math.round(performance.now() - gone)]));
          stream.on('close', () => events.push(['close']));
          ${c.source}
          process.on('exit', () => report({ events, chunks: chunks > 0, running: stream.running }));`, { env, timeoutMs: 20000 });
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
        assert.strictEqual(count(stdout, stopLine), 1);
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
    [{ sampleRate: 'fast' }, 'RangeError', /sampleRate must be a positive number/],
    [{ overflow: 'never' }, 'RangeError', /overflow must be 'drop' or 'buffer'/],
  ];
  const { reports, code, stdout } = await scenario(`
    for (const options of ${JSON.stringify(cases.map((c) => c[0]))}) {
      try { velora.createCaptureStream(options); report('created'); } catch (e) { report([e.name, e.message]); }
    }
    report(packets.length);`, { env: { PULSE_SERVER: noServer } });
  assert.strictEqual(code, 0);
  assert.strictEqual(reports.length, cases.length + 1);
  cases.forEach(([, name, message], i) => {
    assert.strictEqual(reports[i][0], name);
    assert.match(reports[i][1], message);
  });
  // Nothing was constructed: no device was acquired.
  assert.strictEqual(count(stdout, 'node-velora, createDevice.'), 0);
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
    ['format', { channels: 6, sampleRate: 44100, frameBytes: 12, rateSource: 'option' }], ['data', 1], ['data', 2]]);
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
  // must use the same one, or the server remixes the pattern.
  for (const [rate, channels, map] of [[44100, 6, 'surround-51'], [96000, 1, 'mono']]) {
    await t.test(`${rate} Hz, ${channels} channels`, async () => {
      const server = startPrivateServer({ rate, channels });
      try {
        const { reports, code, stdout } = await scenario(`
          const formats = []; let wrongSize = 0;
          const stream = velora.createCaptureStream();
          stream.on('format', (f) => formats.push(f));
          stream.on('data', (c) => { if (c.length % ${channels * 2} !== 0) wrongSize++; });
          const player = require('child_process').spawn('pacat', ['--playback', '--raw', '--format=s16le', '--rate=${rate}',
            '--channels=${channels}', '--channel-map=${map}', '--latency-msec=20'], { stdio: ['pipe', 'ignore', 'inherit'] });
          player.stdin.end(pattern.patternFrames(0, ${rate}, ${channels}));
          const chunks = []; stream.on('data', (c) => chunks.push(c));
          player.on('exit', () => setTimeout(() => {
            stream.stop();
            let frames = -1; try { frames = pattern.checkPattern(Buffer.concat(chunks), ${channels}); } catch (e) { frames = e.message; }
            report({ formats, wrongSize, frames, lookup: velora.defaultFormatSync() });
          }, 300));`, { env: server.env, timeoutMs: 20000 });
        assert.strictEqual(code, 0, stdout);
        const [r] = reports;
        assert.deepStrictEqual(r.formats, [{ channels, sampleRate: rate, frameBytes: channels * 2, rateSource: 'pactl' }]);
        assert.strictEqual(r.wrongSize, 0);
        assert.ok(r.frames >= 0.95 * rate, `pattern: ${r.frames}`);
        assert.deepStrictEqual([r.lookup.sampleRate, r.lookup.channels, r.lookup.source], [rate, channels, 'pactl']);
      } finally {
        server.stop();
      }
    });
  }
});
