'use strict';
// The stream's own logic over a stand-in for the device module: audio, holes,
// ends and polls arrive exactly when and as each case says.
const { test, after } = require('node:test');
const assert = require('node:assert');
const { CaptureStream } = require('../../lib/stream');
const { fakeDevices, record, drain, ENDS } = require('../fixtures/fake-devices');
const { FakeClock } = require('../fixtures/fake-clock');

// Streams a failed case left running go at the end, so that the file ends.
const streams = new Set();
after(() => streams.forEach((stream) => stream.destroy()));

// Each stream on a clock of its own, which only the test moves.
function fakeStream(options = {}, devices = fakeDevices()) {
  const clock = new FakeClock();
  const stream = new CaptureStream({ handleSignals: false, ...options }, devices, clock);
  streams.add(stream);
  return { stream, devices, run: devices.last(), log: record(stream), clock };
}
const closed = (stream) => new Promise((resolve) => stream.once('close', resolve));
// The run delivers `packets` ([frames, position]) and ends after a stop.
async function playThrough(stream, run, packets) {
  run.up();
  for (const [frames, position] of packets) run.data(frames, position);
  stream.stop();
  run.end();
  await closed(stream);
}
// Moves the clock on until the stream has closed.
async function closedOn(clock, stream) {
  let isClosed = false;
  const done = closed(stream).then(() => (isClosed = true));
  await clock.until(() => isClosed, 10000);
  assert.ok(isClosed, 'the stream did not close');
  await done;
}
// Waits for a retry of the stream's, which comes 250 ms after its cause.
async function captures(clock, devices, n) {
  await clock.until(() => devices.captures.length >= n, 2000, 10);
  assert.strictEqual(devices.captures.length, n, `${n} runs expected`);
}

test('chunks: whole frames in order, framesPerChunk, and every hole in the positions a drop', async (t) => {
  // packets: [frames, position] as the native side sends them; chunks:
  // [position, frames] as the reader gets them; drops: [frames, position,
  // frames delivered before].
  const cases = [
    { name: 'packets as they come', packets: [[100, 0], [50, 100], [30, 150]],
      chunks: [[0, 100], [100, 50], [150, 30]], drops: [] },
    { name: 'framesPerChunk across packets, the last of the run short', framesPerChunk: 64,
      packets: [[100, 0], [50, 100]], chunks: [[0, 64], [64, 64], [128, 22]], drops: [] },
    { name: 'framesPerChunk from packets smaller than a chunk', framesPerChunk: 10,
      packets: [[3, 0], [3, 3], [3, 6], [3, 9], [3, 12]], chunks: [[0, 10], [10, 5]], drops: [] },
    { name: 'framesPerChunk dividing the packets', framesPerChunk: 50,
      packets: [[100, 0], [50, 100]], chunks: [[0, 50], [50, 50], [100, 50]], drops: [] },
    { name: 'a hole cuts the chunk before it short', framesPerChunk: 64,
      packets: [[100, 0], [50, 150], [20, 200]], chunks: [[0, 64], [64, 36], [150, 64], [214, 6]],
      drops: [[50, 100, 100]] },
    { name: 'a hole between packets', packets: [[10, 0], [10, 15]], chunks: [[0, 10], [15, 10]], drops: [[5, 10, 10]] },
    { name: 'a hole before the first frame', packets: [[10, 5]], chunks: [[5, 10]], drops: [[5, 0, 0]] },
    { name: 'two holes', framesPerChunk: 8, packets: [[10, 0], [10, 20], [10, 40]],
      chunks: [[0, 8], [8, 2], [20, 8], [28, 2], [40, 8], [48, 2]], drops: [[10, 10, 10], [10, 30, 20]] },
    { name: 'a hole between packets of whole slices', framesPerChunk: 64, packets: [[100, 0], [100, 120]],
      chunks: [[0, 64], [64, 36], [120, 64], [184, 36]], drops: [[20, 100, 100]] },
    { name: 'the last chunk across two packets', framesPerChunk: 64, packets: [[40, 0], [16, 40]],
      chunks: [[0, 56]], drops: [] },
  ];
  // Cut from one slab, a packet of a multiple of 4 frames follows the one
  // before it in memory, hole or not.
  for (const c of cases) {
    for (const [objectMode, slab] of [[false, false], [true, false], [false, true], [true, true]]) {
      await t.test(`${c.name}${objectMode ? ', object mode' : ''}${slab ? ', from one slab' : ''}`, async () => {
        const { stream, run, log } = fakeStream({ framesPerChunk: c.framesPerChunk, objectMode }, fakeDevices({ slab }));
        const chunks = [];
        stream.on('data', (chunk) => {
          log.chunk(chunk);
          const [first, last] = log[log.length - 1].slice(1);
          chunks.push([first, last - first + 1]);
        });
        await playThrough(stream, run, c.packets);
        assert.deepStrictEqual(chunks, c.chunks);
        assert.deepStrictEqual(log.filter(([e]) => e === 'drop'), c.drops.map((d) => ['drop', 'overrun', ...d]));
        assert.deepStrictEqual(log.filter(([e]) => e !== 'data' && e !== 'drop'), [['format', 'a', 48000, 2], ['end'], ['close']]);
        const lost = c.drops.reduce((sum, [frames]) => sum + frames, 0);
        assert.deepStrictEqual(stream.dropped, { packets: c.drops.length, bytes: lost * 4, frames: lost });
        assert.strictEqual(stream.delivered, c.chunks.reduce((sum, [, frames]) => sum + frames, 0));
      });
    }
  }
});

test('a drop tells the hole and the totals so far', async () => {
  const { stream, run } = fakeStream();
  const drops = [];
  stream.on('drop', (d) => drops.push(d));
  stream.on('data', () => {});
  await new Promise((resolve) => setImmediate(resolve));
  run.up().data(10, 0).data(10, 30).data(10, 45);
  assert.deepStrictEqual(drops, [
    { reason: 'overrun', frames: 20, bytes: 80, position: 10, delivered: 10, packets: 1, totalBytes: 80, totalFrames: 20 },
    { reason: 'overrun', frames: 5, bytes: 20, position: 40, delivered: 20, packets: 2, totalBytes: 100, totalFrames: 25 },
  ]);
  stream.destroy();
});

test('object mode: each chunk its frames, position and capture time', async () => {
  const { stream, run } = fakeStream({ objectMode: true, framesPerChunk: 64 });
  run.up();
  run.data(100, 0, 5000000000n);
  run.data(50, 100, 6000000000n);
  stream.stop();
  run.end();
  const chunks = [];
  for await (const { frames, position, time } of stream) chunks.push([position, frames, time]);
  // A chunk begun within a packet is as much later as its frames at 48 kHz.
  assert.deepStrictEqual(chunks, [[0, 64, 5000000000n], [64, 64, 5001333333n], [128, 22, 6000583333n]]);
});

test('a full stream drops whole chunks once it holds highWaterMark bytes', async (t) => {
  // Chunks of 100 frames (400 bytes) into a stream nobody reads; kept:
  // positions read afterwards; dropped: [position, frames] of each hole, one
  // drop each, after the chunks before it.
  const cases = [
    { name: 'full at the limit', highWaterMark: 1000, kept: [0, 100, 200], dropped: [[300, 200]] },
    { name: 'a limit below one chunk still lets one in', highWaterMark: 1, kept: [0], dropped: [[100, 400]] },
    { name: 'counted in bytes in object mode too', highWaterMark: 1000, objectMode: true, kept: [0, 100, 200],
      dropped: [[300, 200]] },
    { name: "overflow 'buffer' keeps them all", highWaterMark: 1000, overflow: 'buffer', kept: [0, 100, 200, 300, 400],
      dropped: [] },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      const { stream, run, log } = fakeStream({ highWaterMark: c.highWaterMark, objectMode: c.objectMode,
        overflow: c.overflow });
      run.up();
      for (let position = 0; position < 500; position += 100) run.data(100, position);
      stream.stop();
      run.end();
      await drain(stream, log);
      // A paused stream in byte mode joins what it holds into one read.
      const kept = log.filter(([e]) => e === 'data').flatMap(([, first, last]) =>
        Array.from({ length: (last - first + 1) / 100 }, (_, i) => first + i * 100));
      assert.deepStrictEqual(kept, c.kept);
      assert.deepStrictEqual(log.filter(([e]) => e === 'drop' || e === 'data').slice(-c.dropped.length - 1).map(([e]) => e),
        c.dropped.length ? ['data', 'drop'] : ['data']);
      assert.deepStrictEqual(log.filter(([e]) => e === 'drop'),
        c.dropped.map(([position, frames]) => ['drop', 'highWaterMark', frames, position, c.kept.length * 100]));
      const frames = c.dropped.reduce((sum, [, n]) => sum + n, 0);
      assert.deepStrictEqual(stream.dropped, { packets: c.dropped.length, bytes: frames * 4, frames });
    });
  }
});

test('a stream that is read as it fills never counts as full', async (t) => {
  // Each way of reading takes every chunk of a stream of two chunks' room.
  const readers = {
    'data listener': (stream, got) => stream.on('data', got),
    'data listener, object mode': (stream, got) => stream.on('data', got),
    'read()': (stream, got) => stream.on('readable', () => {
      for (let chunk; (chunk = stream.read()) !== null;) got(chunk);
    }),
    'read(), object mode': (stream, got) => stream.on('readable', () => {
      for (let chunk; (chunk = stream.read()) !== null;) got(chunk);
    }),
  };
  for (const [name, read] of Object.entries(readers)) {
    await t.test(name, async () => {
      const { stream, run } = fakeStream({ highWaterMark: 800, objectMode: name.endsWith('object mode') });
      let frames = 0;
      read(stream, (chunk) => (frames += (Buffer.isBuffer(chunk) ? chunk.length : chunk.pcm.length) / 4));
      run.up();
      for (let position = 0; position < 2000; position += 100) {
        run.data(100, position);
        await new Promise((resolve) => setImmediate(resolve));
      }
      stream.stop();
      run.end();
      await closed(stream);
      assert.deepStrictEqual([frames, stream.dropped.packets], [2000, 0]);
    });
  }
});

test('the format: the run\'s own, before the first chunk', async (t) => {
  const { stream, run } = fakeStream();
  const seen = [];
  stream.on('format', (f) => seen.push(['format', f]));
  stream.on('data', (c) => seen.push(['data', c.length]));
  assert.strictEqual(stream.format, null);
  run.up({ id: 'sink', name: 'Sink', rate: 44100, channels: 2 }).data(10, 0);
  await new Promise((resolve) => setImmediate(resolve));
  const format = {
    channels: 2, sampleRate: 44100, sampleFormat: 's16', frameBytes: 4, rateSource: 'device', layout: ['FL', 'FR'],
    channelMask: 3,
    device: { id: 'sink', name: 'Sink', sampleRate: 44100, channels: 2, layout: ['FL', 'FR'],
      channelMask: 3 },
  };
  assert.deepStrictEqual(seen, [['format', format], ['data', 40]]);
  assert.deepStrictEqual(stream.format, format);
  stream.destroy();

  await t.test('what the native capture is asked for', () => {
    // [stream options, Capture options]
    const plain = { device: '', sampleRate: 0, channels: 0, float: false, keepAlive: true, pollMs: 10, application: 0,
      exclude: false };
    const cases = [
      [{}, plain],
      [{ device: 'x', sampleRate: 32000, channels: 1, sampleFormat: 'f32' },
        { ...plain, device: 'x', sampleRate: 32000, channels: 1, float: true }],
      [{ sampleFormat: 's16' }, plain],
      [{ latencyHint: 'interactive' }, plain],
      [{ latencyHint: 'balanced' }, { ...plain, pollMs: 20 }],
      [{ latencyHint: 'playback' }, { ...plain, pollMs: 50 }],
      [{ latencyHint: 35 }, { ...plain, pollMs: 35 }],
      [{ application: 1234, sampleRate: 16000 }, { ...plain, sampleRate: 16000, application: 1234 }],
      [{ application: 1234, exclude: true }, { ...plain, application: 1234, exclude: true }],
    ];
    for (const [options, asked] of cases) {
      const { stream: s, run: r } = fakeStream(options);
      assert.deepStrictEqual(r.options, asked);
      assert.strictEqual(r.started, true);
      r.up({ rate: options.sampleRate || 48000, float: options.sampleFormat === 'f32' });
      assert.deepStrictEqual([s.format.rateSource, s.format.sampleFormat, s.format.frameBytes],
        [options.sampleRate ? 'option' : options.application ? 'default' : 'device', options.sampleFormat || 's16',
          options.sampleFormat === 'f32' ? 8 : 4]);
      assert.deepStrictEqual(s.format.application,
        options.application ? { pid: options.application, name: null, exclude: options.exclude === true } : undefined);
      s.destroy();
    }
  });
});

test('ends: by stop(), destroy(), from listeners, and on its own', async (t) => {
  // act(stream, run) drives the case; events: what the stream then shows.
  const cases = [
    { name: 'stop() during the start-up', act: (s, r) => { s.stop(); r.end(); },
      events: [['end'], ['close']] },
    { name: 'stop(): what was captured before it still comes', act: (s, r) => {
      r.up().data(10, 0);
      s.stop();
      r.data(10, 10).end();
    }, events: [['format', 'a', 48000, 2], ['data', 0, 9], ['data', 10, 19], ['end'], ['close']] },
    { name: 'destroy()', act: (s, r) => {
      r.up().data(10, 0);
      s.destroy();
      r.data(10, 10).end();
    }, events: [['format', 'a', 48000, 2], ['data', 0, 9], ['close']] },
    { name: 'destroy() from the format listener', act: (s, r) => {
      s.on('format', () => s.destroy());
      r.up().data(10, 0);
    }, events: [['format', 'a', 48000, 2], ['close']] },
    { name: 'stop() from the format listener', act: (s, r) => {
      s.on('format', () => s.stop());
      r.up().data(10, 0).end();
    }, events: [['format', 'a', 48000, 2], ['data', 0, 9], ['end'], ['close']] },
    { name: 'destroy() from a data listener, mid-packet', options: { framesPerChunk: 10 }, act: (s, r) => {
      s.once('data', () => s.destroy());
      r.up().data(30, 0);
    }, events: [['format', 'a', 48000, 2], ['data', 0, 9], ['close']], delivered: 10 },
    { name: 'stop() from a data listener, mid-packet', options: { framesPerChunk: 10 }, act: (s, r) => {
      s.once('data', () => s.stop());
      r.up().data(30, 0).end();
    }, events: [['format', 'a', 48000, 2], ['data', 0, 9], ['data', 10, 19], ['data', 20, 29], ['end'], ['close']] },
    { name: 'the run ends on its own', act: (s, r) => r.up().data(10, 0).end(),
      events: [['format', 'a', 48000, 2], ['data', 0, 9], ['error', 'ERR_VELORA_CAPTURE_ENDED'], ['close']] },
    { name: 'an end before the format',
      act: (s, r) => r.end({ step: 'GetDefaultAudioEndpoint', hr: 0x80070490, kind: 'notFound' }),
      events: [['error', 'ERR_VELORA_DEVICE_NOT_FOUND'], ['close']] },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      const { stream, run, log } = fakeStream(c.options);
      stream.on('data', log.chunk);
      // Flowing by the time audio comes, as it is by the time a capture has
      // set up.
      await new Promise((resolve) => setImmediate(resolve));
      c.act(stream, run);
      await closed(stream);
      assert.deepStrictEqual(log, c.events);
      // Stopped, or over by itself.
      assert.deepStrictEqual([run.stopped || run.ended, stream.running], [true, false]);
      if (c.delivered !== undefined) assert.strictEqual(stream.delivered, c.delivered);
    });
  }
});

test('how a run ended becomes the error: its kind\'s code, in the backend\'s terms', async (t) => {
  const where = (step, hr) => ` (${step}: 0x${hr.toString(16)})`;
  // [options, set up first, the native end, code, WASAPI's words, the
  // server's words]; WASAPI's end with the step and its HRESULT.
  const cases = [
    [{ device: 'nope' }, false, { step: 'GetDevice', hr: 0x80070490, kind: 'notFound' }, 'ERR_VELORA_DEVICE_NOT_FOUND',
      "there is no playback device with id 'nope'", "there is no sink named 'nope'"],
    // Wine's answer to an id it has no endpoint for.
    [{ device: 'nope' }, false, { step: 'GetDevice', hr: 0x80070057, kind: 'notFound' }, 'ERR_VELORA_DEVICE_NOT_FOUND',
      "there is no playback device with id 'nope'", "there is no sink named 'nope'"],
    [{}, false, { step: 'GetDefaultAudioEndpoint', hr: 0x80070490, kind: 'notFound' }, 'ERR_VELORA_DEVICE_NOT_FOUND',
      'there is no default playback device', 'the sound server has no default sink'],
    [{}, false, { step: 'GetDefaultAudioEndpoint', hr: 0x88890010, kind: 'noServer' }, 'ERR_VELORA_DEVICE_NOT_FOUND',
      'the audio service is not running', 'there is no sound server running'],
    [{}, false, { step: 'GetDefaultAudioEndpoint', hr: 0x800705b4, kind: 'noAnswer' }, 'ERR_VELORA_CAPTURE_ENDED',
      'the capture ended on its own: GetDefaultAudioEndpoint timed out',
      'the capture ended on its own: the sound server did not answer within 750 ms'],
    [{}, false, { step: 'GetDefaultAudioEndpoint', hr: 0x800704c9, kind: 'refused' }, 'ERR_VELORA_SERVER_FULL',
      'the sound server refused the connection: it takes no more clients',
      'the sound server refused the connection: it takes no more clients'],
    [{ device: 'sink' }, true, ENDS.deviceGone, 'ERR_VELORA_DEVICE_GONE',
      "the playback device 'sink' went away", "the sink 'sink' went away"],
    // The server names the sink the run was set up on.
    [{}, true, ENDS.deviceGone, 'ERR_VELORA_DEVICE_GONE', 'the playback device went away', "the sink 'a' went away"],
    [{}, false, { step: 'Activate', hr: 0x88890004, kind: 'gone' }, 'ERR_VELORA_DEVICE_GONE',
      'the playback device went away', 'the sink went away'],
    [{}, true, ENDS.serverGone, 'ERR_VELORA_CAPTURE_ENDED', 'the capture ended on its own: the audio service stopped',
      'the capture ended on its own: the sound server went away'],
    // The server's words say nothing of a failure of another kind: the step does.
    [{ sampleRate: 8000 }, false, ENDS.unsupported, 'ERR_VELORA_CAPTURE_ENDED',
      'the capture ended on its own: Initialize failed', `the capture ended on its own: Initialize failed${where('Initialize', 0x88890008)}`],
    // Not found once set up is the device going, not a wrong id.
    [{ device: 'sink' }, true, { step: 'GetDevice', hr: 0x80070490, kind: 'notFound' }, 'ERR_VELORA_CAPTURE_ENDED',
      'the capture ended on its own: GetDevice failed', `the capture ended on its own: GetDevice failed${where('GetDevice', 0x80070490)}`],
    // A kind the table does not know is told as a failed step.
    [{}, false, { step: 'Start', hr: 0x80004005, kind: 'unheard of' }, 'ERR_VELORA_CAPTURE_ENDED',
      'the capture ended on its own: Start failed', `the capture ended on its own: Start failed${where('Start', 0x80004005)}`],
  ];
  for (const backend of ['wasapi', 'pulse']) {
    for (const [options, setUp, end, code, wasapi, server] of cases) {
      await t.test(`${backend}: ${end.kind} at ${end.step}${setUp ? ' after the start' : ''}`, async () => {
        const { stream, run } = fakeStream(options, fakeDevices({ backend, serverBudgetMs: 750 }));
        const errors = [];
        stream.on('error', (err) => errors.push(err));
        if (setUp) run.up({ id: options.device || 'a' });
        run.end(end);
        await closed(stream);
        const message = `velora: ${backend === 'wasapi' ? wasapi + where(end.step, end.hr) : server}`;
        assert.deepStrictEqual(errors.map((e) => [e.code, e.message, e.device]), [[code, message, options.device || null]]);
      });
    }
  }
});

test('the watchdog watches the capture thread\'s polls, not the script thread', async (t) => {
  const feed = (clock, run) => clock.setInterval(() => run.polls++, 10);
  await t.test('polls going on keep the stream', async () => {
    const { stream, run, log, clock } = fakeStream({ watchdogMs: 100 });
    run.up();
    const feeding = feed(clock, run);
    await clock.advance(500);
    clock.clearInterval(feeding);
    assert.deepStrictEqual([log, stream.running], [[['format', 'a', 48000, 2]], true]);
    stream.destroy();
  });
  for (const [name, setUp] of [['polls that stop end it', true], ['a run that never polls ends it', false]]) {
    await t.test(name, async () => {
      const { stream, run, log, clock } = fakeStream({ watchdogMs: 150 });
      let lastPoll = clock.now();
      if (setUp) {
        run.up();
        const feeding = feed(clock, run);
        await clock.advance(200);
        clock.clearInterval(feeding);
        lastPoll = clock.now();
      }
      const messages = [];
      stream.on('error', (err) => messages.push(err.message));
      await closedOn(clock, stream);
      const after = clock.now() - lastPoll;
      // Within a check's pace (a quarter of watchdogMs) and a step of the clock.
      assert.ok(after >= 150 && after <= 150 + 40 + 5, `ended ${after} ms after the last poll`);
      assert.deepStrictEqual(log.slice(-2), [['error', 'ERR_VELORA_CAPTURE_ENDED'], ['close']]);
      assert.deepStrictEqual(messages, ['velora: the capture ended on its own (no sign of the device or the sound server for 150 ms)']);
      assert.strictEqual(run.stopped, true);
    });
  }
  await t.test('polls slower than watchdogMs allows: three of them are waited for', async () => {
    const { stream, run, log, clock } = fakeStream({ watchdogMs: 100, latencyHint: 100 });
    run.up();
    const feeding = clock.setInterval(() => run.polls++, 100);
    await clock.advance(1000);
    clock.clearInterval(feeding);
    assert.deepStrictEqual([log, stream.running], [[['format', 'a', 48000, 2]], true]);
    const messages = [];
    stream.on('error', (err) => messages.push(err.message));
    await closedOn(clock, stream);
    assert.deepStrictEqual(messages, ['velora: the capture ended on its own (no sign of the device or the sound server for 300 ms)']);
  });
  await t.test('a blocked script thread does not count', async () => {
    const { stream, run, log, clock } = fakeStream({ watchdogMs: 100 });
    run.up();
    let feeding = feed(clock, run);
    await clock.advance(50);
    // The worst case: a process frozen as a whole, whose capture thread did
    // not poll either, and polls again only a while after it thaws.
    clock.clearInterval(feeding);
    await clock.advance(50);
    clock.jump(400);
    await clock.advance(40);
    feeding = feed(clock, run);
    await clock.advance(300);
    clock.clearInterval(feeding);
    assert.deepStrictEqual([log, stream.running], [[['format', 'a', 48000, 2]], true]);
    stream.destroy();
  });
});

test('several streams at once, each on a capture of its own', async () => {
  const devices = fakeDevices();
  const streams = [fakeStream({ device: 'x' }, devices), fakeStream({ device: 'y', framesPerChunk: 5 }, devices)];
  assert.deepStrictEqual(devices.captures.map((c) => c.options.device), ['x', 'y']);
  for (const { stream, log } of streams) stream.on('data', log.chunk);
  streams[0].run.up({ id: 'x' }).data(10, 0);
  streams[1].run.up({ id: 'y', channels: 1 }).data(10, 0);
  streams[1].run.end(ENDS.deviceGone);
  streams[0].run.data(10, 10);
  await closed(streams[1].stream);
  assert.deepStrictEqual(streams[0].log, [['format', 'x', 48000, 2], ['data', 0, 9], ['data', 10, 19]]);
  assert.deepStrictEqual(streams[1].log, [['format', 'y', 48000, 1], ['data', 0, 4], ['data', 5, 9],
    ['error', 'ERR_VELORA_DEVICE_GONE'], ['close']]);
  assert.deepStrictEqual([streams[0].stream.running, streams[0].run.stopped], [true, false]);
  streams[0].stream.destroy();
});

test('signals stop the stream only when it asks, with one listener for all the streams that do', async (t) => {
  for (const handleSignals of [true, false, undefined]) {
    await t.test(`handleSignals: ${handleSignals}`, async () => {
      const before = process.listenerCount('SIGTERM');
      const made = Array.from({ length: 12 }, () => fakeStream({ handleSignals }));
      assert.deepStrictEqual([process.listenerCount('SIGINT'), process.listenerCount('SIGTERM')].map((n) => n - before),
        handleSignals ? [1, 1] : [0, 0]);
      const { stream, run, log } = made[0];
      for (const other of made.slice(1)) other.stream.destroy();
      run.up();
      process.emit('SIGTERM', 'SIGTERM');
      assert.strictEqual(stream.running, !handleSignals);
      if (!handleSignals) stream.stop();
      run.end();
      stream.resume();
      await closed(stream);
      assert.deepStrictEqual(log, [['format', 'a', 48000, 2], ['end'], ['close']]);
      assert.deepStrictEqual([process.listenerCount('SIGINT'), process.listenerCount('SIGTERM')], [before, before]);
    });
  }
});

// The timeline as a reader rebuilds it from what it gets, in order: each
// chunk's frames, and for each drop as many frames of silence.
function rebuild(stream, frameBytes) {
  const frames = [];
  stream.on('data', (chunk) => {
    const pcm = Buffer.isBuffer(chunk) ? chunk : chunk.pcm;
    for (let at = 0; at < pcm.length; at += frameBytes) frames.push(pcm.readUInt16LE(at));
  });
  stream.on('drop', (d) => frames.push(...new Array(d.frames).fill(0)));
  return frames;
}

test('a paused reader gets each hole as one drop, in its place', async (t) => {
  for (const objectMode of [false, true]) {
    await t.test(objectMode ? 'object mode' : 'bytes', async () => {
      // 100-frame chunks into a stream that holds 1000 bytes (250 frames),
      // read only once all have come.
      const { stream, run } = fakeStream({ highWaterMark: 1000, objectMode });
      const drops = [];
      stream.on('drop', (d) => drops.push([d.reason, d.position, d.frames, d.delivered]));
      run.up();
      for (let position = 0; position < 2000; position += 100) run.data(100, position);
      // A hole of the capture's own (2000 to 2099) while the stream is full.
      run.data(100, 2100);
      await new Promise((resolve) => setImmediate(resolve));
      const frames = rebuild(stream, 4);
      stream.stop();
      run.end();
      await closed(stream);
      // Frame n of the run is n + 1 where it was kept, silence where not.
      assert.strictEqual(frames.length, 2200);
      const misplaced = frames.filter((value, n) => value !== 0 && value !== n + 1).length;
      assert.strictEqual(misplaced, 0);
      assert.deepStrictEqual(drops, [['highWaterMark', 300, 1700, 300], ['overrun', 2000, 100, 300],
        ['highWaterMark', 2100, 100, 300]]);
    });
  }
});

test('padChunks: a chunk cut short is filled with silence to framesPerChunk', async (t) => {
  // packets: [frames, position]; chunks: [position, frames of audio, padding].
  const cases = [
    { name: 'the last chunk', packets: [[100, 0]], chunks: [[0, 64, 0], [64, 36, 28]] },
    { name: 'before a hole', packets: [[100, 0], [64, 200]], chunks: [[0, 64, 0], [64, 36, 28], [200, 64, 0]] },
    { name: 'a hole smaller than the padding', packets: [[70, 0], [58, 80]], chunks: [[0, 64, 0], [64, 6, 58], [80, 58, 6]] },
    { name: 'the last chunk across two packets', packets: [[40, 0], [16, 40]], chunks: [[0, 56, 8]] },
  ];
  for (const c of cases) {
    for (const slab of [false, true]) {
      await t.test(`${c.name}${slab ? ', from one slab' : ''}`, async () => {
        const { stream, run } = fakeStream({ framesPerChunk: 64, padChunks: true, objectMode: true }, fakeDevices({ slab }));
        const chunks = [];
        stream.on('data', ({ pcm, frames, position, padding }) => {
          assert.strictEqual(pcm.length, 64 * 4);
          assert.strictEqual(frames, 64);
          const audio = frames - padding;
          // The audio is the run's frames at that position, the rest zeros.
          for (let f = 0; f < frames; f++)
            assert.strictEqual(pcm.readUInt16LE(f * 4), f < audio ? position + f + 1 : 0, `frame ${f} at ${position}`);
          chunks.push([position, audio, padding]);
        });
        await playThrough(stream, run, c.packets);
        assert.deepStrictEqual(chunks, c.chunks);
      });
    }
  }
  await t.test('needs framesPerChunk', () => {
    assert.throws(() => new CaptureStream({ padChunks: true }, fakeDevices()), { name: 'TypeError', code: 'ERR_MISSING_OPTION' });
  });
});

test('object mode: chunk times never go back, though a packet comes earlier than the chunk before it ends', async () => {
  const { stream, run } = fakeStream({ objectMode: true, framesPerChunk: 7 });
  const times = [];
  stream.on('data', ({ time }) => times.push(time));
  run.up();
  // 10 frames at 48 kHz are 208333 ns; the second packet's stamp is earlier.
  run.data(10, 0, 1000000000n).data(10, 10, 1000050000n).data(10, 20, 1000400000n);
  stream.stop();
  run.end();
  await closed(stream);
  assert.ok(times.length >= 4);
  for (let i = 1; i < times.length; i++) assert.ok(times[i] >= times[i - 1], `chunk ${i}: ${times[i]} after ${times[i - 1]}`);
});

// Following the default device. Each case drives the runs of a paused
// stream; the reader reads only at the end, so any 'device' event that came
// before the earlier run's chunks were read shows in the log before them.
const ticks = async (n = 3) => {
  for (let i = 0; i < n; i++) await new Promise((resolve) => setImmediate(resolve));
};
const MONO_44 = { id: 'b', rate: 44100, channels: 1 };
const MONO_32 = { id: 'c', rate: 32000, channels: 1 };

test('following: a move is announced after every chunk of the earlier run, with the format of what follows',
  async (t) => {
    const cases = [
      { name: 'one move', async act(s, d, a, clock) {
        a.up().data(100, 0).data(100, 100);
        d.setDefault('b');
        await ticks();
        const b = d.last().up(MONO_44).data(50, 0);
        assert.strictEqual(a.stopped, true, 'the earlier run goes on once the new one is set up');
        a.data(100, 200).end();
        b.data(50, 50);
        s.stop();
        b.end();
      }, log: [['format', 'a', 48000, 2], ['data', 0, 299], ['device', 'b', 44100, 1, 'a'], ['data', 0, 99], ['end']] },
      { name: 'two moves, both waiting for the reader', async act(s, d, a, clock) {
        a.up().data(100, 0);
        d.setDefault('b');
        await ticks();
        const b = d.last().up(MONO_44).data(50, 0);
        d.setDefault('c');
        await ticks();
        const c = d.last().up(MONO_32).data(40, 0);
        assert.strictEqual(b.stopped, true);
        b.data(50, 50).end();
        a.data(100, 100).end();
        s.stop();
        c.end();
      }, log: [['format', 'a', 48000, 2], ['data', 0, 199], ['device', 'b', 44100, 1, 'a'], ['data', 0, 99],
        ['device', 'c', 32000, 1, 'b'], ['data', 0, 39], ['end']] },
      { name: 'a move, then stop()', async act(s, d, a, clock) {
        a.up().data(100, 0);
        d.setDefault('b');
        await ticks();
        const b = d.last().up(MONO_44).data(50, 0);
        s.stop();
        assert.deepStrictEqual([a.stopped, b.stopped], [true, true]);
        b.data(50, 50).end();
        a.data(100, 100).end();
      }, log: [['format', 'a', 48000, 2], ['data', 0, 199], ['device', 'b', 44100, 1, 'a'], ['data', 0, 99], ['end']] },
      { name: 'a move, then stop() before the new run is set up', async act(s, d, a, clock) {
        a.up().data(100, 0);
        d.setDefault('b');
        await ticks();
        const b = d.last();
        s.stop();
        b.end();
        a.data(100, 100).end();
      }, log: [['format', 'a', 48000, 2], ['data', 0, 199], ['end']] },
      { name: 'a move, then destroy()', async act(s, d, a, clock) {
        a.up().data(100, 0);
        d.setDefault('b');
        await ticks();
        const b = d.last().up(MONO_44).data(50, 0);
        s.destroy();
        assert.deepStrictEqual([a.stopped, b.stopped], [true, true]);
        a.data(100, 100).end();
        b.end();
      }, log: [['format', 'a', 48000, 2], ['close']] },
      { name: 'destroy() from the device listener', async act(s, d, a, clock) {
        s.on('device', () => s.destroy());
        a.up().data(100, 0);
        d.setDefault('b');
        await ticks();
        d.last().up(MONO_44).data(50, 0);
        a.end();
      }, log: [['format', 'a', 48000, 2], ['data', 0, 99], ['device', 'b', 44100, 1, 'a'], ['close']] },
      { name: 'the new run comes up elsewhere than asked, and says where', async act(s, d, a, clock) {
        a.up().data(100, 0);
        d.setDefault('c');
        await ticks();
        const b = d.last().up({ id: 'b', rate: 44100, channels: 1 }).data(50, 0);
        a.end();
        s.stop();
        b.end();
      }, log: [['format', 'a', 48000, 2], ['data', 0, 99], ['device', 'b', 44100, 1, 'a'], ['data', 0, 49], ['end']] },
      { name: 'the new run comes up where the stream already is: no move', async act(s, d, a, clock) {
        a.up().data(100, 0);
        d.setDefault('c');
        await ticks();
        const b = d.last().up().data(50, 0);
        assert.deepStrictEqual([a.stopped, b.stopped], [false, true]);
        b.end();
        a.data(100, 100);
        s.stop();
        a.end();
      }, log: [['format', 'a', 48000, 2], ['data', 0, 199], ['end']] },
      { name: 'the new device goes away at once: back to the default', async act(s, d, a, clock) {
        a.up().data(100, 0);
        d.setDefault('c');
        await ticks();
        const c = d.last().up(MONO_32).data(10, 0);
        // Unloaded: its run fails, and the default is the earlier one again.
        d.defaultId = 'a';
        c.end(ENDS.deviceGone);
        a.data(100, 100).end();
        await clock.advance(300);
        const again = d.last().up().data(30, 0);
        s.stop();
        again.end();
      }, log: [['format', 'a', 48000, 2], ['data', 0, 199], ['device', 'c', 32000, 1, 'a'], ['data', 0, 9],
        ['device', 'a', 48000, 2, 'c'], ['data', 0, 29], ['end']] },
      { name: 'the earlier device goes away first', async act(s, d, a, clock) {
        a.up().data(100, 0).end(ENDS.deviceGone);
        d.setDefault('b');
        await ticks();
        const b = d.last().up(MONO_44).data(50, 0);
        s.stop();
        b.end();
      }, log: [['format', 'a', 48000, 2], ['data', 0, 99], ['device', 'b', 44100, 1, 'a'], ['data', 0, 49], ['end']] },
    ];
    for (const c of cases) {
      for (const objectMode of [false, true]) {
        await t.test(`${c.name}${objectMode ? ', object mode' : ''}`, async () => {
          const { stream, devices, run, log, clock } = fakeStream({ followDefault: true, objectMode });
          await ticks();
          await c.act(stream, devices, run, clock);
          if (!stream.destroyed) await drain(stream, log);
          await ticks();
          // In object mode each chunk is read on its own.
          const joined = log.reduce((out, e) => {
            const last = out[out.length - 1];
            if (e[0] === 'data' && last && last[0] === 'data' && last[2] + 1 === e[1]) last[2] = e[2];
            else out.push([...e]);
            return out;
          }, []);
          assert.deepStrictEqual(joined.filter((e) => e[0] !== 'close' || c.log.some(([x]) => x === 'close')), c.log);
          assert.ok(devices.captures.every((capture) => capture.stopped || capture.ended), 'a capture left running');
          assert.strictEqual(stream.switches, c.log.filter(([e]) => e === 'device').length);
        });
      }
    }
  });

test('following: a run set up elsewhere than the answer said makes the stream ask again', async (t) => {
  // Where the run asked for 'c' comes up; the default stays 'c'.
  for (const [name, where, log] of [
    ['on the device the stream is on', 'a', [['format', 'a', 48000, 2], ['device', 'c', 32000, 1, 'a']]],
    ['on a third device', 'b', [['format', 'a', 48000, 2], ['device', 'b', 44100, 1, 'a'], ['device', 'c', 32000, 1, 'b']]],
  ]) {
    await t.test(name, async () => {
      const { stream, devices, run, log: seen, clock } = fakeStream({ followDefault: true }, fakeDevices({ endOnStop: true }));
      run.up();
      await ticks();
      devices.setDefault('c');
      await ticks();
      devices.last().up(where === 'a' ? {} : MONO_44);
      await captures(clock, devices, 3);
      devices.last().up(MONO_32);
      stream.resume();
      await ticks(5);
      assert.deepStrictEqual(seen, log);
      stream.destroy();
    });
  }
});

test('following: while nothing changes, the device module is not asked', async (t) => {
  // told: what the watch tells at the start (undefined: nothing, as on
  // Windows before a change); then ten seconds with nothing changing.
  for (const [name, told] of [['the watch told the default', 'a'], ['the watch told nothing', undefined]]) {
    await t.test(name, async () => {
      const { stream, devices, run, clock } = fakeStream({ followDefault: true });
      const feeding = clock.setInterval(() => run.polls++, 10);
      run.up();
      if (told !== undefined) devices.tell(told);
      await clock.advance(10000);
      clock.clearInterval(feeding);
      assert.deepStrictEqual([devices.queries, devices.captures.length, stream.destroyed], [0, 1, false]);
      stream.destroy();
    });
  }
});

test('following: the watch\'s id decides, and the device module stands in where it told none', async (t) => {
  // act(devices, clock): what changes after the run on 'a' is up; asks: the
  // questions it takes to reach 'b'.
  const cases = [
    { name: 'a change told', asks: 0, async act(d) {
      d.setDefault('b');
    } },
    { name: 'a change told long after the watch told the old default', asks: 0, async act(d, clock) {
      d.tell('a');
      await clock.advance(5000);
      d.setDefault('b');
    } },
    { name: 'news of no default: asked', asks: 1, async act(d) {
      d.defaultId = 'b';
      d.tell(null);
    } },
    { name: 'the server gone and back: asked until it answers, then the watch told', asks: 3, async act(d, clock, a) {
      d.tell('a');
      let answering = false;
      d.answer = () => Promise.resolve(answering ? { format: { id: d.defaultId } } : { reason: 'no server' });
      a.end(ENDS.serverGone);
      d.defaultId = 'b';
      await clock.advance(600);
      answering = true;
      d.tell('b');
    } },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      const { stream, devices, run, log, clock } = fakeStream({ followDefault: true, watchdogMs: 5000 },
        fakeDevices({ endOnStop: true }));
      run.up();
      await ticks();
      await c.act(devices, clock, run);
      await clock.until(() => devices.captures.length > 1, 2000, 10);
      devices.last().up(MONO_44);
      const asked = devices.queries;
      // Once moved, nothing more is asked; a run wanted elsewhere than 'b'
      // would be tried again.
      await clock.advance(5000);
      assert.strictEqual(devices.captures.length, 2);
      stream.resume();
      await ticks();
      assert.deepStrictEqual(log.filter((e) => e[0] !== 'data'), [['format', 'a', 48000, 2], ['device', 'b', 44100, 1, 'a']]);
      assert.deepStrictEqual([asked, devices.queries], [c.asks, c.asks]);
      stream.destroy();
    });
  }
});

test('following: a question the server does not answer is asked again', async () => {
  const { stream, devices, run, log, clock } = fakeStream({ followDefault: true });
  run.up();
  const feeding = clock.setInterval(() => run.polls++, 10);
  await ticks();
  let unanswered = 3;
  devices.answer = () => Promise.resolve(unanswered-- > 0 ? { reason: 'the device did not answer within 1000 ms' }
    : { format: { id: devices.defaultId } });
  const asked = devices.queries;
  // News of no default: the device module is asked.
  devices.defaultId = 'b';
  devices.tell(null);
  await captures(clock, devices, 2);
  devices.last().up(MONO_44);
  run.end();
  stream.resume();
  await ticks();
  clock.clearInterval(feeding);
  // Three unanswered, then the answer that moves it.
  assert.ok(devices.queries - asked >= 4 && unanswered < 0, `${devices.queries - asked} questions`);
  assert.deepStrictEqual(log, [['format', 'a', 48000, 2], ['device', 'b', 44100, 1, 'a']]);
  stream.destroy();
});

test('following: a move asked while the newest run still sets up waits for it', async () => {
  const { stream, devices, run, log, clock } = fakeStream({ followDefault: true }, fakeDevices({ endOnStop: true }));
  run.up();
  await ticks();
  devices.setDefault('b');
  await ticks();
  devices.setDefault('c');
  await ticks();
  assert.strictEqual(devices.captures.length, 2, 'no run starts while the newest one sets up');
  devices.last().up(MONO_44);
  await captures(clock, devices, 3);
  devices.last().up(MONO_32);
  stream.resume();
  await ticks();
  assert.deepStrictEqual(log, [['format', 'a', 48000, 2], ['device', 'b', 44100, 1, 'a'], ['device', 'c', 32000, 1, 'b']]);
  assert.deepStrictEqual(devices.captures.map((c) => c.stopped), [true, true, false]);
  stream.destroy();
});

test('following: a move that fails', async (t) => {
  const failing = ENDS.unsupported;
  // Starts a stream on 'a' that polls, moves the default to 'b', and makes
  // each new run end as `fail` says; `answers` says whether the server
  // answers, from the move on.
  async function move({ watchdogMs = 300, fail, answers = () => true, until }) {
    const { stream, devices, run, log, clock } = fakeStream({ followDefault: true, watchdogMs },
      fakeDevices({ endOnStop: true }));
    run.up();
    const feeding = clock.setInterval(() => {
      for (const capture of devices.captures) if (!capture.ended) capture.polls++;
    }, 10);
    stream.on('close', () => clock.clearInterval(feeding));
    await ticks();
    devices.answer = () => Promise.resolve(answers() ? { format: { id: devices.defaultId } } : { reason: 'no answer' });
    devices.setDefault('b');
    const started = clock.now();
    for (let seen = 1; clock.now() - started < until && !stream.destroyed; await clock.advance(5)) {
      for (; seen < devices.captures.length; seen++) fail(devices.captures[seen], seen, clock);
    }
    return { stream, devices, run, log };
  }

  await t.test('once: tried again while the earlier run goes on', async () => {
    const { stream, devices, run, log } = await move({ until: 600, fail: (capture, n) => {
      if (n === 1) capture.end(failing);
      else capture.up(MONO_44);
    } });
    stream.resume();
    await ticks();
    assert.deepStrictEqual(log, [['format', 'a', 48000, 2], ['device', 'b', 44100, 1, 'a']]);
    assert.deepStrictEqual([devices.captures.length, run.stopped], [3, true]);
    stream.destroy();
  });

  await t.test('every time, while the server answers: the stream ends with the error', async () => {
    const { devices, run, log } = await move({ until: 2000, fail: (capture) => capture.end(failing) });
    await ticks();
    assert.deepStrictEqual(log, [['format', 'a', 48000, 2], ['error', 'ERR_VELORA_CAPTURE_ENDED'], ['close']]);
    assert.ok(devices.captures.length >= 2, `${devices.captures.length} runs`);
    assert.strictEqual(run.stopped, true);
  });

  await t.test('while the server does not answer, that time does not count', async () => {
    // Unanswered for 900 ms, three times the watchdog, from the failure on.
    let answering = true;
    const { stream, log } = await move({ until: 1500, answers: () => answering, fail: (capture, n, clock) => {
      if (n > 1) {
        capture.up(MONO_44);
        return;
      }
      capture.end(failing);
      answering = false;
      clock.setTimeout(() => (answering = true), 900);
    } });
    stream.resume();
    await ticks();
    assert.deepStrictEqual(log, [['format', 'a', 48000, 2], ['device', 'b', 44100, 1, 'a']]);
    stream.destroy();
  });

  await t.test('with no run left and no answer, the watchdog ends it with the run\'s error', async () => {
    const { stream, devices, run, log, clock } = fakeStream({ followDefault: true, watchdogMs: 200 });
    devices.answer = () => Promise.resolve({ reason: 'no answer' });
    run.up();
    run.end(ENDS.serverGone);
    const errors = [];
    stream.on('error', (err) => errors.push(err.message));
    await closedOn(clock, stream);
    assert.deepStrictEqual(log, [['format', 'a', 48000, 2], ['error', 'ERR_VELORA_CAPTURE_ENDED'], ['close']]);
    assert.deepStrictEqual(errors,
      ['velora: the capture ended on its own: the sound server went away']);
  });
});

test('without followDefault nothing is watched; a device and followDefault do not go together', () => {
  const { stream, devices } = fakeStream();
  assert.strictEqual(devices.watches.length, 0);
  stream.destroy();
  const following = fakeStream({ followDefault: true });
  following.stream.destroy();
  assert.deepStrictEqual(following.devices.watches.map((w) => w.closed), [true]);
  const devices2 = fakeDevices();
  assert.throws(() => new CaptureStream({ device: 'x', followDefault: true }, devices2),
    { name: 'TypeError', code: 'ERR_INCOMPATIBLE_OPTION_PAIR' });
  assert.strictEqual(devices2.captures.length, 0);
});
