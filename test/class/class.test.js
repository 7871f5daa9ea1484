'use strict';
const { test } = require('node:test');
const assert = require('node:assert');
const { runScenario, noServer, instrumented, createLine, countLines } = require('../support');

// A case of scenarios/class/class.js, run where no sound server answers.
const scenario = (...args) => runScenario('class/class.js', args, { env: { PULSE_SERVER: noServer } });

test('construction turns its first argument into the value', async () => {
  const cases = [
    ['new Velora()', 0],
    ['new Velora(undefined)', 0],
    ['new Velora(null)', 0],
    ['new Velora("12")', 12],
    ['new Velora("ab")', null],
    ['new Velora(3, 4)', 3],
    ['new Velora(-2.5)', -2.5],
    ['Velora(7)', 7],
    ['Velora()', 0],
    ['Velora(7, 8)', 7],
    ['Velora("1e3")', 1000],
  ];
  const { reports, code } = await scenario('values', ...cases.map((c) => c[0]));
  assert.strictEqual(code, 0);
  // JSON turns NaN into null.
  assert.deepStrictEqual(reports, cases.map(([expr, value]) => ({ expr, isVelora: true, value })));
});

test('a number conversion that throws reaches the caller, with or without new', async () => {
  const { reports, code } = await scenario('conversion');
  assert.strictEqual(code, 0);
  assert.deepStrictEqual(reports, [['RangeError', 'no number'], ['RangeError', 'no number']]);
});

test('registerCapture accepts one function and rejects anything else', async () => {
  const rejected = ['TypeError', 'First argument must be a function'];
  const returned = ['returned', 'undefined'];
  // [argument list, by its name in scenarios/class/class.js; outcome]
  const cases = [
    ['none', rejected],
    ['number', rejected],
    ['undefined', rejected],
    ['object', rejected],
    ['function', returned],
    ['two functions', returned],
    ['two numbers', returned],
  ];
  const { reports } = await scenario('register', ...cases.map((c) => c[0]));
  assert.deepStrictEqual(reports, cases.map(([name, outcome]) => [name, ...outcome]));
});

test('methods called on something that is not a Velora are refused by the host', async () => {
  const { reports, stdout, code } = await scenario('receivers');
  assert.strictEqual(code, 0);
  assert.strictEqual(reports.length, 16);
  for (const [method, outcome] of reports) assert.strictEqual(outcome, 'TypeError', method);
  // No method body ran: no stop line, no capture thread.
  assert.doesNotMatch(stdout, /stopCapture|_CaptureThreadProc/);
});

test('the module exports the Velora constructor and nothing else, through the package too',
  { skip: instrumented && 'the package loads its own build' }, async () => {
  const { reports } = await scenario('exports');
  assert.deepStrictEqual(reports, [{ exports: ['Velora'], type: 'function', name: 'Velora', samePackageClass: true,
    prototype: ['constructor', 'registerCapture', 'startCapture', 'stopCapture', 'value'] }]);
});

test('without a sound server a construction logs its failure, still returns, and does so promptly', async () => {
  const { reports, stdout } = await scenario('timed');
  const [{ value, elapsedMs }] = reports;
  assert.strictEqual(value, 5);
  assert.ok(elapsedMs < 1000, `construction took ${elapsedMs} ms`);
  assert.match(stdout, /^node-velora, createDevice\. \n(node-velora:GetDefaultDevice hr: [0-9a-f]{8} \n)?Get default device failed\.$/);
});

test('every construction, with or without new, acquires the device once', async () => {
  const { stdout } = await scenario('constructions');
  assert.strictEqual(countLines(stdout, createLine), 4);
});
