'use strict';
// Streams of one device and format on one native capture, over a stand-in
// for the device module.
const { test, after } = require('node:test');
const assert = require('node:assert');
const { CaptureStream } = require('../../lib/stream');
const { fakeDevices, record, ENDS } = require('../fixtures/fake-devices');

const streams = new Set();
after(() => streams.forEach((stream) => stream.destroy()));

function open(devices, options = {}) {
  const stream = new CaptureStream(options, devices);
  streams.add(stream);
  const log = record(stream);
  stream.on('data', log.chunk);
  return { stream, log };
}
const closed = (stream) => new Promise((resolve) => stream.once('close', resolve));
const tick = () => new Promise((resolve) => setImmediate(resolve));

test('streams of one device and format share a capture; each counts from where it joined', async () => {
  const devices = fakeDevices();
  const a = open(devices);
  const b = open(devices);
  const other = open(devices, { sampleRate: 16000 });
  const named = open(devices, { device: 'a' });
  assert.deepStrictEqual(devices.captures.map((c) => [c.options.device, c.options.sampleRate]),
    [['', 0], ['', 16000], ['a', 0]]);
  const shared = devices.captures[0];
  assert.strictEqual(shared.started, true);
  await tick();
  shared.up().data(10, 0).data(10, 10);
  const late = open(devices, { objectMode: true });
  assert.strictEqual(devices.captures.length, 3);
  await tick();
  // The fake's audio tells each frame's run position: the late stream's
  // first frame is the capture's frame 20, its own position 0.
  shared.data(10, 20);
  for (const { log } of [a, b]) assert.deepStrictEqual(log, [['format', 'a', 48000, 2], ['data', 0, 9], ['data', 10, 19],
    ['data', 20, 29]]);
  assert.deepStrictEqual(late.log, [['format', 'a', 48000, 2], ['data', 'position or frames wrong', 0, 10, 20, 29]]);
  for (const s of [a, b, other, named, late]) s.stream.destroy();
});

test('every stream but the first gets its own copy of the audio', async () => {
  const devices = fakeDevices();
  const chunks = [[], []];
  const pair = [open(devices, { objectMode: true }), open(devices, { objectMode: true })];
  pair.forEach(({ stream }, i) => stream.on('data', ({ pcm }) => {
    chunks[i].push(Buffer.from(pcm));
    pcm.fill(0xff);
  }));
  await tick();
  devices.captures[0].up().data(10, 0);
  assert.strictEqual(chunks[0].length, 1);
  assert.deepStrictEqual(chunks[1], chunks[0]);
  for (const { stream } of pair) stream.destroy();
});

test('one stream stops, the others go on; the last one stops the capture', async () => {
  const devices = fakeDevices();
  const a = open(devices);
  const b = open(devices);
  const capture = devices.captures[0];
  await tick();
  capture.up().data(10, 0);
  a.stream.stop();
  // What was captured up to the stop is the stopping stream's too.
  capture.data(10, 10);
  await closed(a.stream);
  assert.strictEqual(capture.stopped, false);
  capture.data(10, 20);
  assert.deepStrictEqual(a.log, [['format', 'a', 48000, 2], ['data', 0, 9], ['data', 10, 19], ['end'], ['close']]);
  b.stream.stop();
  assert.strictEqual(capture.stopped, true);
  capture.data(10, 30).end();
  await closed(b.stream);
  assert.deepStrictEqual(b.log.map(([e, ...rest]) => (e === 'data' ? rest.join('-') : e)),
    ['format', '0-9', '10-19', '20-29', '30-39', 'end', 'close']);
  // A stream after them starts a capture of its own.
  const c = open(devices);
  assert.strictEqual(devices.captures.length, 2);
  c.stream.destroy();
});

test('a stopping stream ends even when its capture delivers nothing more', async () => {
  const devices = fakeDevices();
  const a = open(devices);
  const b = open(devices);
  await tick();
  devices.captures[0].up();
  a.stream.stop();
  await closed(a.stream);
  assert.deepStrictEqual(a.log, [['format', 'a', 48000, 2], ['end'], ['close']]);
  b.stream.destroy();
});

test('the shared capture\'s end is every stream\'s', async () => {
  const devices = fakeDevices();
  const pair = [open(devices), open(devices)];
  await tick();
  devices.captures[0].up().data(10, 0).end(ENDS.deviceGone);
  await Promise.all(pair.map(({ stream }) => closed(stream)));
  for (const { log } of pair)
    assert.deepStrictEqual(log, [['format', 'a', 48000, 2], ['data', 0, 9], ['error', 'ERR_VELORA_DEVICE_GONE'], ['close']]);
});

test('a default-device stream joins a capture only while that capture is on the default device', async (t) => {
  await t.test('the default moved: a capture of its own', async () => {
    const devices = fakeDevices();
    const first = open(devices);
    await tick();
    devices.captures[0].up({ id: 'a' });
    devices.defaultId = 'b';
    const second = open(devices);
    await tick();
    assert.strictEqual(devices.captures.length, 2);
    assert.deepStrictEqual(devices.captures.map((c) => c.options.device), ['', '']);
    // And the ones after it join the new capture, not the old.
    devices.captures[1].up({ id: 'b' });
    open(devices);
    await tick();
    assert.strictEqual(devices.captures.length, 2);
    for (const s of streams) s.destroy();
    assert.ok(first && second);
  });
  await t.test('the default is where it was: joined', async () => {
    const devices = fakeDevices();
    open(devices);
    await tick();
    devices.captures[0].up({ id: 'a' });
    const second = open(devices);
    await tick();
    assert.strictEqual(devices.captures.length, 1);
    assert.deepStrictEqual(second.log, [['format', 'a', 48000, 2]]);
    for (const s of streams) s.destroy();
  });
  await t.test('stopped before it knew: ends all the same', async () => {
    const devices = fakeDevices();
    open(devices);
    await tick();
    devices.captures[0].up({ id: 'a' });
    const second = open(devices);
    second.stream.stop();
    await closed(second.stream);
    assert.deepStrictEqual(second.log, [['end'], ['close']]);
    for (const s of streams) s.destroy();
  });
});
