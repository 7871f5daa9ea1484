'use strict';
// The options of createCaptureStream() and defaultFormat(), checked as
// Node's own APIs check theirs, and the AbortSignal of a stream.
const { test } = require('node:test');
const assert = require('node:assert');
const { runScenario, noServer, needsServer } = require('../support');
const { CaptureStream } = require('../../lib/stream');
const { fakeDevices } = require('../fixtures/fake-devices');
const velora = require('../..');

const MAX_INT32 = 2 ** 31 - 1;

test('wrong types throw TypeError and values out of range RangeError, before anything starts', async (t) => {
  // [options, error, message, code when not the type's own]
  const cases = [
    [{ highWaterMark: '64' }, TypeError, /highWaterMark must be an integer, got type string \('64'\)/],
    [{ highWaterMark: 0 }, RangeError, /highWaterMark must be an integer from 1 to 9007199254740991, got 0/],
    [{ highWaterMark: 1.5 }, RangeError, /highWaterMark must be an integer from 1 to \d+, got 1\.5/],
    [{ highWaterMark: NaN }, RangeError, /highWaterMark must be an integer/],
    [{ watchdogMs: 0.5 }, RangeError, /watchdogMs must be a positive number from 100 to 2147483647, got 0\.5/],
    [{ watchdogMs: 99 }, RangeError, /watchdogMs must be a positive number from 100/],
    [{ watchdogMs: 2 ** 31 }, RangeError, /watchdogMs must be a positive number from 100 to 2147483647, got 2147483648/],
    [{ watchdogMs: Infinity }, RangeError, /watchdogMs must be a positive number/],
    [{ watchdogMs: '500' }, TypeError, /watchdogMs must be a positive number, got type string/],
    [{ sampleRate: 0.5 }, RangeError, /sampleRate must be an integer from 1000 to 384000, got 0\.5/],
    [{ sampleRate: 1e-9 }, RangeError, /sampleRate must be an integer from 1000 to 384000, got 1e-9/],
    [{ sampleRate: 44100.7 }, RangeError, /sampleRate must be an integer from 1000 to 384000, got 44100\.7/],
    [{ sampleRate: 1e300 }, RangeError, /sampleRate must be an integer from 1000 to 384000, got 1e\+300/],
    [{ sampleRate: 999 }, RangeError, /sampleRate must be an integer from 1000 to 384000, got 999/],
    [{ sampleRate: 384001 }, RangeError, /sampleRate must be an integer/],
    [{ sampleRate: null }, TypeError, /sampleRate must be an integer, got null/],
    [{ channels: 0 }, RangeError, /channels must be an integer from 1 to 32, got 0/],
    [{ channels: 33 }, RangeError, /channels must be an integer from 1 to 32, got 33/],
    [{ channels: 2.5 }, RangeError, /channels must be an integer/],
    [{ channels: '2' }, TypeError, /channels must be an integer, got type string/],
    [{ sampleFormat: 's24' }, TypeError, /sampleFormat must be 's16' or 'f32', got 's24'/, 'ERR_INVALID_ARG_VALUE'],
    [{ sampleFormat: 16 }, TypeError, /sampleFormat must be 's16' or 'f32', got type number \(16\)/],
    [{ framesPerChunk: 0 }, RangeError, /framesPerChunk must be an integer from 1 to 1048576, got 0/],
    [{ framesPerChunk: 2 ** 20 + 1 }, RangeError, /framesPerChunk must be an integer from 1 to 1048576/],
    [{ framesPerChunk: 480.5 }, RangeError, /framesPerChunk must be an integer/],
    [{ device: '' }, RangeError, /device must not be empty/],
    [{ device: 7 }, TypeError, /device must be a string, got type number \(7\)/],
    [{ overflow: 1 }, TypeError, /overflow must be 'drop' or 'buffer', got type number \(1\)/],
    [{ overflow: 'never' }, TypeError, /overflow must be 'drop' or 'buffer', got 'never'/, 'ERR_INVALID_ARG_VALUE'],
    [{ padChunks: 'yes' }, TypeError, /padChunks must be a boolean/],
    [{ objectMode: 1 }, TypeError, /objectMode must be a boolean, got type number \(1\)/],
    [{ handleSignals: 'no' }, TypeError, /handleSignals must be a boolean/],
    [{ followDefault: 1 }, TypeError, /followDefault must be a boolean/],
    [{ signal: {} }, TypeError, /signal must be an AbortSignal, got an instance of Object/],
    [{ application: 0 }, RangeError, /application must be an integer from 1 to 4294967295, got 0/],
    [{ application: 1.5 }, RangeError, /application must be an integer/],
    [{ application: '' }, RangeError, /application must not be empty/],
    [{ application: {} }, TypeError, /application must be a string, got an instance of Object/],
    [{ application: 1, exclude: 'yes' }, TypeError, /exclude must be a boolean/],
    [{ application: 1, onApplicationEnd: 'restart' }, TypeError, /onApplicationEnd must be 'end' or 'wait', got 'restart'/,
      'ERR_INVALID_ARG_VALUE'],
    [{ latencyHint: 'low' }, TypeError, /latencyHint must be 'interactive', 'balanced', 'playback' or a number, got 'low'/,
      'ERR_INVALID_ARG_VALUE'],
    [{ latencyHint: true }, TypeError, /latencyHint must be 'interactive', 'balanced', 'playback' or a number, got type boolean/],
    [{ latencyHint: 9 }, RangeError, /latencyHint must be an integer from 10 to 100, got 9/],
    [{ latencyHint: 101 }, RangeError, /latencyHint must be an integer from 10 to 100, got 101/],
    [{ latencyHint: 20.5 }, RangeError, /latencyHint must be an integer from 10 to 100, got 20\.5/],
    ['fast', TypeError, /the options of createCaptureStream\(\) must be an object, got type string/],
    [[], TypeError, /the options of createCaptureStream\(\) must be an object, got an instance of Array/],
  ];
  for (const [options, type, message, code] of cases) {
    await t.test(JSON.stringify(options), () => {
      const matches = (err) => err instanceof type && message.test(err.message) &&
        err.code === (code || (type === TypeError ? 'ERR_INVALID_ARG_TYPE' : 'ERR_OUT_OF_RANGE'));
      const devices = fakeDevices();
      assert.throws(() => new CaptureStream(options, devices), matches);
      assert.strictEqual(devices.captures.length, 0);
      assert.throws(() => velora.createCaptureStream(options), matches);
    });
  }
  await t.test('device with followDefault: true', () => {
    for (const create of [(o) => velora.createCaptureStream(o), (o) => new CaptureStream(o, fakeDevices())])
      assert.throws(() => create({ device: 'sink', followDefault: true }), (err) => err instanceof TypeError &&
        err.code === 'ERR_INCOMPATIBLE_OPTION_PAIR' && /device and followDefault: true cannot go together/.test(err.message));
  });
  await t.test('the application options with what they cannot go with, or without what they need', () => {
    // [options, code, message]
    const pairs = [
      [{ application: 1, device: 'sink' }, 'ERR_INCOMPATIBLE_OPTION_PAIR', /application and device cannot go together/],
      [{ application: 1, followDefault: true }, 'ERR_INCOMPATIBLE_OPTION_PAIR',
        /application and followDefault: true cannot go together/],
      [{ application: 1, onApplicationEnd: 'wait' }, 'ERR_INCOMPATIBLE_OPTION_PAIR', /'wait' needs application to be a name/],
      [{ application: 'x', exclude: true, onApplicationEnd: 'wait' }, 'ERR_INCOMPATIBLE_OPTION_PAIR', /and no exclude/],
      [{ exclude: true }, 'ERR_MISSING_OPTION', /the option exclude needs application/],
      [{ onApplicationEnd: 'end' }, 'ERR_MISSING_OPTION', /the option onApplicationEnd needs application/],
    ];
    for (const [options, code, message] of pairs) {
      const devices = fakeDevices();
      assert.throws(() => new CaptureStream(options, devices), (err) => err instanceof TypeError && err.code === code &&
        message.test(err.message), JSON.stringify(options));
      assert.strictEqual(devices.captures.length, 0);
    }
  });
  await t.test('defaultFormat', async () => {
    assert.throws(() => velora.defaultFormatSync({ timeoutMs: 2 ** 31 }), RangeError);
    assert.throws(() => velora.defaultFormatSync({ fallbackRate: '44100' }), TypeError);
    await assert.rejects(velora.defaultFormat({ timeoutMs: -1 }), RangeError);
    // A rate is a whole number a stream could ask for.
    for (const name of ['sampleRate', 'fallbackRate']) {
      for (const rate of [1.5, 1e300, Number.MAX_SAFE_INTEGER, 999]) {
        assert.throws(() => velora.defaultFormatSync({ [name]: rate }), { name: 'RangeError', code: 'ERR_OUT_OF_RANGE' });
        await assert.rejects(velora.defaultFormat({ [name]: rate }), { name: 'RangeError', code: 'ERR_OUT_OF_RANGE' });
      }
    }
  });
});

test('each option is read once: what was checked is what is used', async (t) => {
  // A getter that gives the check a good value and anything later a bad one.
  const twoFaced = (name, good, bad) => {
    let reads = 0;
    return Object.defineProperty({ handleSignals: false }, name, { enumerable: true, get: () => (reads++ ? bad : good) });
  };
  // [option, good, bad, what the capture was asked for or the chunk's frames]
  const cases = [['channels', 2, 1000], ['sampleRate', 48000, -5], ['framesPerChunk', 480, 0.5]];
  for (const [name, good, bad] of cases) {
    await t.test(name, async () => {
      const devices = fakeDevices();
      const stream = new CaptureStream(twoFaced(name, good, bad), devices);
      const capture = devices.last();
      if (name === 'framesPerChunk') {
        const sizes = [];
        stream.on('data', (pcm) => sizes.push(pcm.length));
        await new Promise((resolve) => setImmediate(resolve));
        capture.up().data(960, 0);
        assert.deepStrictEqual(sizes, [480 * 4, 480 * 4]);
      } else {
        assert.strictEqual(capture.options[name], good);
      }
      stream.destroy();
    });
  }
  await t.test('listDevicesSync and defaultFormatSync', () => {
    for (const call of [velora.listDevicesSync, velora.defaultFormatSync]) {
      try {
        call(twoFaced('timeoutMs', 100, -1));
      } catch (err) {
        // No server to ask is an answer; a RangeError of the native side is not.
        assert.strictEqual(err.code, 'ERR_VELORA_DEVICE_QUERY');
      }
    }
  });
});

test('values at the ends of each range are taken, and reach the capture', async (t) => {
  // [options, what the native Capture is asked for]
  const cases = [
    [{ highWaterMark: 1, watchdogMs: 100, sampleRate: 1000, channels: 1, framesPerChunk: 1 },
      { sampleRate: 1000, channels: 1 }],
    [{ highWaterMark: Number.MAX_SAFE_INTEGER, watchdogMs: MAX_INT32, sampleRate: 384000, channels: 32,
      framesPerChunk: 2 ** 20 }, { sampleRate: 384000, channels: 32 }],
    [{ watchdogMs: 150.5, sampleFormat: 'f32', device: 'x', followDefault: false, objectMode: true }, { float: true, device: 'x' }],
    [{ sampleFormat: 's16', overflow: 'buffer', signal: new AbortController().signal, handleSignals: false }, { float: false }],
    [{ sampleRate: undefined, device: undefined }, { sampleRate: 0, device: '' }],
    [null, {}],
  ];
  for (const [options, asked] of cases) {
    await t.test(JSON.stringify(options), () => {
      const devices = fakeDevices();
      const stream = new CaptureStream(options && { handleSignals: false, ...options }, devices);
      const { options: given } = devices.last();
      assert.deepStrictEqual(Object.fromEntries(Object.keys(asked).map((k) => [k, given[k]])), asked);
      stream.destroy();
    });
  }
});

test('an option nobody knows is reported once as a warning and otherwise ignored', async () => {
  const { reports, code, stdout } = await runScenario('stream/unknown-options.js', [], { env: { PULSE_SERVER: noServer } });
  assert.deepStrictEqual([code, stdout], [0, '']);
  assert.deepStrictEqual(reports, [[
    ['UnknownOptionWarning', 'VELORA_UNKNOWN_OPTION', "velora: defaultFormatSync() has no option 'pactl'; it is ignored"],
    ['UnknownOptionWarning', 'VELORA_UNKNOWN_OPTION',
      "velora: createCaptureStream() has no option 'highWatermark'; it is ignored"],
  ]]);
});

test('an AbortSignal ends the stream with an AbortError and stops the capture', async (t) => {
  await t.test('logic', async () => {
    for (const when of ['before', 'during']) {
      const controller = new AbortController();
      if (when === 'before') controller.abort();
      const devices = fakeDevices();
      const stream = new CaptureStream({ signal: controller.signal, handleSignals: false }, devices);
      const errors = [];
      stream.on('error', (err) => errors.push(err.name));
      if (when === 'during') devices.last().up();
      controller.abort();
      await new Promise((resolve) => stream.on('close', resolve));
      assert.deepStrictEqual([errors, stream.running], [['AbortError'], false]);
      assert.deepStrictEqual(devices.captures.map((c) => c.stopped), when === 'before' ? [] : [true]);
    }
  });
  const abortError = ['error', 'AbortError', 'ABORT_ERR', 'The operation was aborted'];
  for (const [when, chunks] of [['before', false], ['during', true]]) {
    await t.test(`aborted ${when} the start, on a server`, { skip: needsServer.skip }, async () => {
      const { reports, code, signal, stdout, stderr } = await runScenario('stream/abort.js', [when], { timeoutMs: 15000 });
      // The process then exits by itself.
      assert.deepStrictEqual([code, signal, stdout], [0, null, ''], stderr);
      assert.deepStrictEqual(reports, [{ events: [abortError, ['close']], running: false, chunks }]);
    });
  }
});
