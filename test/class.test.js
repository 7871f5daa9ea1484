'use strict';
const { test } = require('node:test');
const assert = require('node:assert');
const { runNode, noServer, packagePath, modulePath, instrumented } = require('./support');

const createLine = 'node-velora, createDevice. \n';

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
  const source = `
    for (const expr of ${JSON.stringify(cases.map((c) => c[0]))}) {
      const object = eval(expr);
      report([expr, object instanceof Velora, object.value()]);
    }`;
  const { reports, code } = await runNode(source, { env: { PULSE_SERVER: noServer } });
  assert.strictEqual(code, 0);
  // JSON turns NaN into null.
  assert.deepStrictEqual(reports, cases.map(([expr, value]) => [expr, true, value]));
});

test('a number conversion that throws reaches the caller, with or without new', async () => {
  const source = `
    const bad = { valueOf() { throw new RangeError('no number'); } };
    for (const make of [() => new Velora(bad), () => Velora(bad)]) {
      try { make(); report('no throw'); } catch (err) { report([err.constructor.name, err.message]); }
    }`;
  const { reports, code } = await runNode(source, { env: { PULSE_SERVER: noServer } });
  assert.strictEqual(code, 0);
  assert.deepStrictEqual(reports, [['RangeError', 'no number'], ['RangeError', 'no number']]);
});

test('registerCapture accepts one function and rejects anything else', async () => {
  const source = `
    const object = new Velora();
    const calls = [
      ['none', () => object.registerCapture()],
      ['number', () => object.registerCapture(42)],
      ['undefined', () => object.registerCapture(undefined)],
      ['object', () => object.registerCapture({})],
      ['function', () => object.registerCapture(() => {})],
      ['two functions', () => object.registerCapture(() => {}, () => {})],
      ['two numbers', () => object.registerCapture(1, 2)],
    ];
    for (const [name, call] of calls) {
      try { report([name, 'returned', typeof call()]); }
      catch (err) { report([name, err.constructor.name, err.message]); }
    }`;
  const { reports } = await runNode(source, { env: { PULSE_SERVER: noServer } });
  const rejected = ['TypeError', 'First argument must be a function'];
  assert.deepStrictEqual(reports, [
    ['none', ...rejected],
    ['number', ...rejected],
    ['undefined', ...rejected],
    ['object', ...rejected],
    ['function', 'returned', 'undefined'],
    ['two functions', 'returned', 'undefined'],
    ['two numbers', 'returned', 'undefined'],
  ]);
});

test('methods called on something that is not a Velora are refused by the host', async () => {
  const source = `
    const object = new Velora();
    for (const method of ['value', 'startCapture', 'stopCapture', 'registerCapture']) {
      for (const receiver of [{}, null, 5, Object.create(Velora.prototype)]) {
        try { Velora.prototype[method].call(receiver, () => {}); report([method, 'ran']); }
        catch (err) { report([method, err.constructor.name]); }
      }
    }`;
  const { reports, stdout, code } = await runNode(source, { env: { PULSE_SERVER: noServer } });
  assert.strictEqual(code, 0);
  assert.strictEqual(reports.length, 16);
  for (const [method, outcome] of reports) assert.strictEqual(outcome, 'TypeError', method);
  // No method body ran: no stop line, no capture thread.
  assert.doesNotMatch(stdout, /stopCapture|_CaptureThreadProc/);
});

test('the module exports the Velora constructor and nothing else, through the package too',
  { skip: instrumented && 'the package loads its own build' }, async () => {
  const source = `
    const direct = require(${JSON.stringify(modulePath)});
    const pkg = require(${JSON.stringify(packagePath)});
    report([Object.keys(direct), typeof direct.Velora, direct.Velora.name, pkg.Velora === direct.Velora,
            Object.getOwnPropertyNames(Velora.prototype).sort()]);`;
  const { reports } = await runNode(source, { env: { PULSE_SERVER: noServer } });
  assert.deepStrictEqual(reports, [
    [['Velora'], 'function', 'Velora', true, ['constructor', 'registerCapture', 'startCapture', 'stopCapture', 'value']],
  ]);
});

test('without a sound server a construction logs its failure, still returns, and does so promptly', async () => {
  const source = `
    const started = process.hrtime.bigint();
    const object = new Velora(5);
    report([object.value(), Number(process.hrtime.bigint() - started) / 1e6]);`;
  const { reports, stdout } = await runNode(source, { env: { PULSE_SERVER: noServer } });
  const [[value, elapsedMs]] = reports;
  assert.strictEqual(value, 5);
  assert.ok(elapsedMs < 1000, `construction took ${elapsedMs} ms`);
  assert.match(stdout, /^node-velora, createDevice\. \n(node-velora:GetDefaultDevice hr: [0-9a-f]{8} \n)?Get default device failed\.$/);
});

test('every construction, with or without new, acquires the device once', async () => {
  const source = `new Velora(); Velora(); new Velora(1, 2); Velora(3, 4);`;
  const { stdout } = await runNode(source, { env: { PULSE_SERVER: noServer } });
  assert.strictEqual(stdout.split(createLine).length - 1, 4);
});
