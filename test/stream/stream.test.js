'use strict';
// Capture streams against sound servers, in child processes: what only a
// server shows. The stream's logic itself is in stream-logic.test.js.
const { test } = require('node:test');
const assert = require('node:assert');
const { runScenario, noServer, startPrivateServer, needsServer, fullRunOnly, testPackage } = require('../support');

// PipeWire's private graph runs at one rate: a sink at another rate is
// resampled on the way, so its audio cannot come through sample-exact.
const onPipeWire = process.env.VELORA_SOUND_SERVER === 'pipewire';

// A scenario run, with the checks every one of them gets: it exits by itself
// and writes nothing to standard output.
async function scenario(name, args, options = {}) {
  const result = await runScenario(name, args, { timeoutMs: 30000, ...options });
  assert.deepStrictEqual([result.code, result.signal], [0, null], result.stderr);
  assert.strictEqual(result.stdout, '', 'the stream wrote to standard output');
  return result.reports;
}

// A private server of `format` for the test.
async function onServer(format, fn) {
  const server = startPrivateServer(format);
  try {
    return await fn(server.env);
  } finally {
    server.stop();
  }
}

const SURROUND_51 = ['FL', 'FR', 'BL', 'BR', 'FC', 'LFE'];

// Every frame played, once and in order, in one unbroken run, as played:
// silence a sink played between them aside (a player that ran dry on a busy
// machine).
const whole = (run, frames) => assert.deepStrictEqual(
  [run.holes, run.badFrames, run.breaks, run.patternFrames], [0, 0, 0, frames], JSON.stringify(run));

test('a played pattern comes through sample-exact, in whole frames, the format first', needsServer, async (t) => {
  // [options, the sizes of all chunks but the last, in bytes]
  const cases = [
    [{}, null],
    [{ framesPerChunk: 1000 }, [4000]],
    [{ objectMode: true, framesPerChunk: 480 }, [1920]],
  ];
  for (const [options, sizes] of cases) {
    await t.test(JSON.stringify(options), async () => {
      const [r] = await scenario('stream/stream-pattern.js', [JSON.stringify(options), '2', '48000', '2']);
      whole(r.run, 2 * 48000);
      assert.deepStrictEqual(r.events, [['format', 0]]);
      assert.strictEqual(r.wholeFrames, true);
      if (sizes) assert.deepStrictEqual(r.sizes, sizes);
      if (options.objectMode) {
        // Captured before it was delivered, and not long before: a poll and
        // the server's fragment.
        assert.ok(r.age.leastMs > -2 && r.age.mostMs < 100, JSON.stringify(r.age));
        assert.strictEqual(r.age.backwards, 0);
      }
      assert.ok(r.lastSize <= (options.framesPerChunk || Infinity) * 4);
      // A multiple of 16, and with framesPerChunk of the sample's size.
      if (options.framesPerChunk) assert.ok(r.alignments.every((a) => a % 2 === 0), `${r.alignments}`);
      else assert.deepStrictEqual(r.alignments, [0]);
      assert.strictEqual(r.running, false);
      assert.deepStrictEqual(r.format, {
        channels: 2, sampleRate: 48000, sampleFormat: 's16', frameBytes: 4, rateSource: 'device', layout: ['FL', 'FR'],
        channelMask: 3, device: { id: 'velora_sink', name: r.lookup.name, sampleRate: 48000, channels: 2,
          layout: ['FL', 'FR'], channelMask: 3 },
      });
    });
  }
});

test('the stream takes the format of the sink it captures', needsServer, async (t) => {
  const cases = [
    { rate: 44100, channels: 6, layout: SURROUND_51, mask: 0x3f },
    { rate: 96000, channels: 1, layout: ['FC'], mask: 0x4 },
  ];
  for (const c of cases) {
    await t.test(`${c.rate} Hz, ${c.channels} channels`, async () => {
      const [r] = await onServer({ rate: c.rate, channels: c.channels }, (env) =>
        scenario('stream/stream-pattern.js', ['{"objectMode":true}', '1', String(c.rate), String(c.channels)], { env }));
      whole(r.run, c.rate);
      const { channels, sampleRate, frameBytes, layout, channelMask, device } = r.format;
      assert.deepStrictEqual({ channels, sampleRate, frameBytes, layout, channelMask },
        { channels: c.channels, sampleRate: c.rate, frameBytes: c.channels * 2, layout: c.layout, channelMask: c.mask });
      assert.deepStrictEqual([device.id, device.sampleRate, device.channels, device.layout],
        ['velora_sink', c.rate, c.channels, c.layout]);
    });
  }
});

test('a blocked script thread: the lost audio is one drop of exactly the hole, the rest where the pattern says',
  needsServer, async (t) => {
    // At 6 channels and 96 kHz the native queue holds 2 s: a 3.5 s block
    // loses about 1.5 s.
    const [r] = await onServer({ rate: 96000, channels: 6 }, (env) =>
      scenario('stream/stream-overrun.js', ['5', '3500', '96000', '6'], { env }));
    assert.deepStrictEqual(r.errors, [], 'the watchdog took the blocked thread for an ended run');
    assert.strictEqual(r.check.error, null);
    assert.ok(r.drops.length >= 1, 'nothing was lost');
    let total = 0;
    for (const [i, d] of r.drops.entries()) {
      total += d.frames;
      assert.deepStrictEqual(d, { reason: 'overrun', frames: d.frames, bytes: d.frames * 12, position: r.check.holes[i][0],
        delivered: d.seen, packets: i + 1, totalBytes: total * 12, totalFrames: total, seen: d.seen });
      assert.strictEqual(d.frames, r.check.holes[i][1]);
    }
    assert.deepStrictEqual(r.dropped, { packets: r.drops.length, bytes: total * 12, frames: total });
    // Every frame played was either delivered where its position says or
    // counted as lost.
    assert.strictEqual(r.check.patternFrames + total, r.played);
    assert.strictEqual(r.delivered, r.seen);
    // A hole off by a whole period of the pattern would still match it; the
    // capture times around it tell (a period is 312 ms here).
    assert.ok(r.check.holeTimeErrorMs < 100, `capture times disagree with the hole by ${r.check.holeTimeErrorMs} ms`);
    // The backlog comes in chunks of up to 1 MiB, and no larger.
    assert.ok(r.largest <= 1 << 20 && r.largest > (1 << 20) - (64 << 10), `the largest chunk: ${r.largest} bytes`);
    t.diagnostic(`lost ${total} frames (${(total / 96000).toFixed(2)} s) in ${r.drops.length} hole(s)`);
  });

test('a process frozen past what the server holds for it: the loss is told, where it was, its size within 50 ms', fullRunOnly({
  ...needsServer,
  // Seen on PulseAudio 16 in about half the runs: the server loses its
  // whole queue after the freeze, or the capture falls behind again later,
  // and the clock's estimate of that loss is off by more than 50 ms. On
  // PipeWire 5 of 5 runs passed, off by 5 to 9 ms.
  todo: needsServer.skip ? false : 'the estimate of a loss the server does not report is not always within 50 ms',
}), async (t) => {
    // 6 s frozen at 6 channels and 96 kHz: the server's 4 MiB for the stream
    // hold 3.6 s (PulseAudio), or a few periods (PipeWire). The server drops
    // the rest without a word; the backend tells it from the clock.
    const [r] = await onServer({ rate: 96000, channels: 6 }, (env) =>
      scenario('stream/stream-frozen.js', ['9', '6000', '96000', '6'], { env }));
    assert.deepStrictEqual(r.errors, []);
    // Every hole told where the pattern breaks, and each off by at most
    // 50 ms of frames (checked in the scenario): the clock's estimate.
    assert.strictEqual(r.check.error, null);
    // The audio the server held keeps the times it was captured at.
    assert.ok(r.check.holeTimeErrorMs < 100, `capture times disagree with the hole by ${r.check.holeTimeErrorMs} ms`);
    const lost = r.drops.reduce((n, [, frames]) => n + frames, 0);
    assert.ok(lost >= 2 * 96000, `only ${lost} frames told lost`);
    const off = r.check.holeSizeErrors.reduce((n, e) => n + e, 0);
    assert.strictEqual(r.check.patternFrames + lost + off, r.played);
    t.diagnostic(`lost ${lost} frames in ${r.drops.length} hole(s), the estimates off by ${r.check.holeSizeErrors} frames`);
  });

test('a sound server stopped and resumed: what is lost is told, as large as the hole, within 50 ms', fullRunOnly({
  ...needsServer, timeout: 120000,
}), async (t) => {
  // PulseAudio's null sink renders the time it missed in one burst once
  // resumed, which overflows the server's record queue (1.8 s of float at
  // 6 channels and 96 kHz, 3.6 s of s16) or the package's: the server drops
  // its part without a word, the backend tells it from the clock. PipeWire's
  // pulse server renders nothing while stopped: nothing is lost.
  // [case, scenario's arguments, whether the player keeps the sink fed (a
  // buffer longer than the stall)]
  const cases = [
    ['float, the player a 3.6 s buffer ahead: every frame lost is one of the pattern',
      ['7', '3400', '96000', '6', 'f32', '3600'], true],
    ['s16, the player 100 ms ahead: the burst holds the silence of its underruns', ['12', '8000', '96000', '6', 's16', '100'],
      false],
  ];
  for (const [name, args, fed] of cases) {
    await t.test(name, { skip: !fed && onPipeWire ? 'PipeWire renders nothing while stopped' : false }, async () => {
      const [r] = await onServer({ rate: 96000, channels: 6 }, (env) =>
        scenario('stream/stream-server-stall.js', args, { env, timeoutMs: 60000 }));
      assert.deepStrictEqual([r.errors, r.garbled], [[], 0]);
      const told = r.drops.reduce((n, [reason, frames]) => (assert.strictEqual(reason, 'overrun'), n + frames), 0);
      const skipped = r.skips.reduce((n, s) => n + s.frames, 0);
      t.diagnostic(`told ${told} frames lost, the pattern skipped ${skipped}, the positions ${r.behindMs.toFixed(1)} ms ` +
        `behind the clock, ${r.innerSilence} silent frames inside the pattern`);
      assert.strictEqual(r.patternFrames + skipped, r.played);
      if (fed) {
        assert.ok(r.innerSilence <= 96000 / 20, 'the player ran dry: the hole may hold silence');
        // Less than the bound, and a loss left untold would pass.
        if (!onPipeWire) assert.ok(skipped > 96000 / 20, `only ${skipped} frames lost: the case tests nothing`);
        assert.ok(Math.abs(told - skipped) <= 96000 / 20, `told ${told} frames lost, the pattern skipped ${skipped}`);
      }
      // The null sink keeps the machine's clock: so must the positions,
      // holes and all.
      if (!onPipeWire) assert.ok(Math.abs(r.behindMs) < 50, `the positions are ${r.behindMs} ms behind the clock`);
    });
  }
});

test('a stream ends by stop() or destroy(), and the process then exits by itself', needsServer, async (t) => {
  // [case of scenarios/stream/stream-end.js, the stream's events]
  const cases = [
    ['stop', ['end', 'close']],
    ['stop-in-data', ['end', 'close']],
    ['destroy', ['close']],
    ['destroy-error', ['error mine', 'close']],
  ];
  for (const [name, events] of cases) {
    await t.test(name, async () => {
      const [r] = await scenario('stream/stream-end.js', [name], { timeoutMs: 15000 });
      assert.deepStrictEqual([r.events, r.chunks, r.afterClose, r.running], [events, true, 0, false]);
      // What was captured before a stop may still come; nothing after a destroy.
      if (name.startsWith('destroy')) assert.strictEqual(r.late, 0);
    });
  }
});

test('SIGINT and SIGTERM end a stream cleanly and the process exits by itself', needsServer, async (t) => {
  for (const signal of ['SIGINT', 'SIGTERM']) {
    await t.test(signal, async () => {
      const reports = await scenario('stream/stream-end.js', ['signal', signal], {
        timeoutMs: 15000,
        onSpawn(child, out) {
          const poll = setInterval(() => {
            if (out.reports.length === 0) return;
            clearInterval(poll);
            child.kill(signal);
          }, 20);
        },
      });
      assert.deepStrictEqual(reports, ['started', { events: ['end', 'close'], listeners: 0 }]);
    });
  }
});

test('a run that cannot start or ends on its own ends the stream with its code', async (t) => {
  const cases = [
    { name: 'an unknown device id', scenario: 'unknown-device', code: 'ERR_VELORA_DEVICE_NOT_FOUND',
      message: "velora: there is no sink named 'no_such_sink'" },
    { name: 'no sound server at all', scenario: 'no-server', env: { PULSE_SERVER: noServer },
      code: 'ERR_VELORA_DEVICE_NOT_FOUND', message: 'velora: there is no sound server running' },
    { name: 'the server goes away', scenario: 'server-gone', own: true, code: 'ERR_VELORA_CAPTURE_ENDED',
      message: 'velora: the capture ended on its own: the sound server went away' },
    { name: 'the server stops answering', scenario: 'server-stalled', own: true, code: 'ERR_VELORA_CAPTURE_ENDED',
      message: 'velora: the capture ended on its own (no sign of the device or the sound server for 500 ms)',
      // watchdogMs, and the quarter second in which the server's silence is
      // not yet taken for a stall.
      afterMs: [500, 1500] },
    { name: 'the default sink is unloaded: no move to another', scenario: 'sink-gone', own: true,
      code: 'ERR_VELORA_DEVICE_GONE', message: "velora: the sink 'velora_sink' went away" },
    { name: 'the sink named by device is unloaded', scenario: 'device-gone', own: true, code: 'ERR_VELORA_DEVICE_GONE',
      message: "velora: the sink 'other' went away" },
  ];
  for (const c of cases) {
    await t.test(c.name, { skip: c.env ? false : needsServer.skip }, async () => {
      const run = (env) => scenario('stream/stream-errors.js', [c.scenario], { env });
      const [r] = c.own ? await onServer({}, run) : await run(c.env);
      const formats = r.events.filter(([e]) => e === 'format');
      assert.deepStrictEqual(formats, c.own ? [['format', c.scenario === 'device-gone' ? 'other' : 'velora_sink']] : []);
      const [[code, message], close] = r.events.slice(formats.length);
      assert.deepStrictEqual([code, message, close, r.events.length - formats.length], [c.code, c.message, ['close'], 2]);
      assert.deepStrictEqual([r.chunks, r.running], [Boolean(c.own), false]);
      if (c.afterMs) {
        const [, , ms] = r.events[formats.length];
        assert.ok(ms >= c.afterMs[0] && ms < c.afterMs[1], `the error came ${ms} ms after the fault`);
      }
    });
  }
});

test('several streams at once: each its own sink\'s audio; an unloaded sink ends only its own', needsServer, async () => {
  const [r] = await onServer({}, (env) => scenario('stream/stream-several.js', [], { env }));
  // The default sink's two patterns, to the stream of the default and to the
  // one that names it, both sample-exact.
  for (const name of ['default', 'byId']) {
    assert.deepStrictEqual(r[name].errors, [], name);
    assert.deepStrictEqual(r[name].checks.map((c) => [c.error, c.patternFrames, c.holes]),
      [[null, 96000, []], [null, 48000, []]], name);
  }
  assert.deepStrictEqual(r.mono.errors,
    [['ERR_VELORA_DEVICE_GONE', "velora: the sink 'mono' went away"]]);
  assert.strictEqual(r.mono.format, 'mono');
  if (onPipeWire) {
    // Resampled from the graph's rate: the pattern's values do not survive.
    assert.ok(r.mono.nonSilent > 0.9 * 88200, `${r.mono.nonSilent} frames of audio`);
  } else {
    assert.deepStrictEqual([r.mono.checks[0].error, r.mono.checks[0].patternFrames], [null, 88200]);
  }
});

test('64 streams and 64 queries started in one tick all come up, and other programs still get in', fullRunOnly(needsServer),
  async () => {
    const [r] = await onServer({}, (env) => scenario('stream/stream-many.js', ['64'], { env, timeoutMs: 60000 }));
    assert.deepStrictEqual([r.streamErrors, r.listErrors, r.formatFallbacks], [[], [], []]);
    assert.deepStrictEqual([r.up, r.otherGotIn], [68, true]);
    // Every stream of the shared capture holds the whole pattern.
    assert.deepStrictEqual(r.checks, new Array(64).fill([null, 48000]));
  });

test('a stream in a worker records, and a worker terminated mid-stream harms nothing', needsServer, async (t) => {
  await t.test('a worker\'s stream and the main thread\'s at once', async () => {
    const [r] = await scenario('workers/stream-worker.js', ['capture']);
    whole(r.worker, 96000);
    whole(r.main, 96000);
  });
  await t.test('terminated before, at and after the set-up', async () => {
    const [r] = await scenario('workers/stream-worker.js', ['terminate']);
    assert.deepStrictEqual(r.terminated, [1, 1, 1]);
    whole(r.main, 48000);
  });
});

test('a capture no script holds survives forced collections, and may go once over', needsServer, async (t) => {
  for (const kind of ['native', 'stream']) {
    await t.test(kind, async () => {
      const [r] = await scenario('stream/unheld.js', [kind, testPackage]);
      assert.deepStrictEqual(r, { frames: 48000, collected: [kind === 'native' ? 'capture' : 'stream'] });
    });
  }
});
