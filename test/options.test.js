'use strict';
// The options of createCaptureStream() and defaultFormat(), checked as
// Node's own APIs check theirs, and the AbortSignal of a stream.
const { test } = require('node:test');
const assert = require('node:assert');
const { runScenario, packagePath, noServer, needsServer } = require('./support');
const velora = require('..');

test('wrong types throw TypeError and values out of range RangeError, before anything starts', async (t) => {
  const cases = [
    [{ highWaterMark: '64' }, TypeError, /highWaterMark must be a positive number, got type string \('64'\)/],
    [{ highWaterMark: 0 }, RangeError, /highWaterMark must be a positive number, got 0/],
    [{ watchdogMs: Infinity }, RangeError, /watchdogMs must be a positive number, got Infinity/],
    [{ sampleRate: null }, TypeError, /sampleRate must be a positive number, got null/],
    [{ overflow: 1 }, TypeError, /overflow must be 'drop' or 'buffer', got type number \(1\)/],
    [{ overflow: 'never' }, RangeError, /overflow must be 'drop' or 'buffer', got 'never'/],
    [{ handleSignals: 'no' }, TypeError, /handleSignals must be a boolean/],
    [{ followDefault: 1 }, TypeError, /followDefault must be a boolean/],
    [{ signal: {} }, TypeError, /signal must be an AbortSignal, got an instance of Object/],
    ['fast', TypeError, /the options of createCaptureStream\(\) must be an object, got type string/],
  ];
  for (const [options, type, message] of cases) {
    await t.test(JSON.stringify(options), () => {
      assert.throws(() => velora.createCaptureStream(options), (err) => err instanceof type && message.test(err.message) &&
        err.code === (type === TypeError ? 'ERR_INVALID_ARG_TYPE' : 'ERR_OUT_OF_RANGE'));
    });
  }
  await t.test('defaultFormat', async () => {
    assert.throws(() => velora.defaultFormatSync({ timeoutMs: 2 ** 31 }), RangeError);
    assert.throws(() => velora.defaultFormatSync({ fallbackRate: '44100' }), TypeError);
    await assert.rejects(velora.defaultFormat({ timeoutMs: -1 }), RangeError);
  });
});

test('an option nobody knows is reported once as a warning and otherwise ignored', async () => {
  const { reports, code } = await runScenario('unknown-options.js', [packagePath], { env: { PULSE_SERVER: noServer } });
  assert.strictEqual(code, 0);
  assert.deepStrictEqual(reports, [[
    ['UnknownOptionWarning', 'VELORA_UNKNOWN_OPTION', "velora: defaultFormatSync() has no option 'pactl'; it is ignored"],
    ['UnknownOptionWarning', 'VELORA_UNKNOWN_OPTION',
      "velora: createCaptureStream() has no option 'highWatermark'; it is ignored"],
  ]]);
});

test('an AbortSignal ends the stream with an AbortError and stops the capture', needsServer, async (t) => {
  const abortError = ['error', 'AbortError', 'ABORT_ERR', 'The operation was aborted'];
  for (const [when, chunks, devices] of [['before', false, 0], ['during', true, 1]]) {
    await t.test(`aborted ${when} the start`, async () => {
      const { reports, code, stdout } = await runScenario('abort.js', [packagePath, when], { timeoutMs: 15000 });
      // The process then exits by itself.
      assert.strictEqual(code, 0, stdout);
      assert.deepStrictEqual(reports, [{ events: [abortError, ['close']], running: false, chunks }]);
      assert.strictEqual(stdout.split('node-velora, createDevice.').length - 1, devices);
      assert.strictEqual(stdout.split('node-velora, stopCapture').length - 1, devices);
    });
  }
});
