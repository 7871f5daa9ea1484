'use strict';
// The playback watcher's own logic over a stand-in for the device module:
// what it tells of each listing against the one before, in which order; one
// listing at a time, news during one making one more after it; a listing
// that fails, tried again; nothing after close().
const { test } = require('node:test');
const assert = require('node:assert');
const { PlaybackWatcher, RETRY_MS } = require('../../lib/playback-watch');
const { FakeClock } = require('../fixtures/fake-clock');

const EVENTS = ['deviceAdd', 'deviceRemove', 'defaultDeviceChange', 'applicationStart', 'applicationStop', 'change',
  'ready'];
const settle = () => new Promise((resolve) => setImmediate(resolve));

// The device module's queries and watch: each query waits for answer().
function standIn() {
  const pending = [];
  const timeouts = [];
  const watches = [];
  const query = (kind) => (timeoutMs) => new Promise((resolve) => {
    timeouts.push(timeoutMs);
    pending.push({ kind, resolve });
  });
  return {
    pending, timeouts, watches,
    queryDevices: query('devices'),
    queryApplications: query('applications'),
    watchChanges(onChange) {
      const watch = { onChange, closed: false, close() {
        this.closed = true;
      } };
      watches.push(watch);
      return watch;
    },
    news() {
      watches[0].onChange();
    },
    // Every query asked so far gets its part of `listing`, or fails without one.
    async answer(listing) {
      for (const q of pending.splice(0)) q.resolve(!listing ? { reason: 'no sound server to ask' }
        : q.kind === 'devices' ? { devices: listing.devices } : { applications: listing.applications });
      await settle();
    },
  };
}

function watch(options) {
  const devices = standIn();
  const clock = new FakeClock();
  const watcher = new PlaybackWatcher(options, { devices, clock });
  const told = [];
  for (const name of EVENTS) watcher.on(name, (...args) => told.push([name, ...args]));
  return { devices, clock, watcher, told };
}

const device = (id, isDefault = false) => ({ id, name: id.toUpperCase(), sampleRate: 48000, channels: 2,
  channelMask: 3, layout: ['FL', 'FR'], isDefault });
const app = (pid, ...devices) => ({ pid, name: `app${pid}`, binary: 'player',
  streams: devices.map((d, i) => ({ id: `${pid}.${i}`, name: null, device: d })) });

test('each listing is told against the one before, the first against nothing, in order', async () => {
  const { devices, watcher, told } = watch();
  const [a, b, c] = [device('a', true), device('b'), device('c')];
  const steps = [
    { what: 'first', listing: { devices: [a, b], applications: [app(1, 'a')] },
      want: (l) => [['deviceAdd', a], ['deviceAdd', b], ['defaultDeviceChange', a, null],
        ['applicationStart', l.applications[0]], ['change', l], ['ready', l]] },
    { what: 'a new default, an application starts',
      listing: { devices: [device('a'), device('b', true)], applications: [app(1, 'a'), app(2, 'b')] },
      want: (l) => [['defaultDeviceChange', l.devices[1], a], ['applicationStart', l.applications[1]], ['change', l]] },
    { what: 'a device goes and one comes, an application stops, one moves',
      listing: { devices: [device('b', true), c], applications: [app(2, 'c')] },
      want: (l) => [['deviceRemove', device('a')], ['deviceAdd', c], ['applicationStop', app(1, 'a')], ['change', l]] },
    { what: 'the same again', listing: { devices: [device('b', true), c], applications: [app(2, 'c')] },
      want: () => [] },
    { what: 'everything gone', listing: { devices: [], applications: [] },
      want: (l) => [['deviceRemove', device('b', true)], ['deviceRemove', c], ['defaultDeviceChange', null,
        device('b', true)], ['applicationStop', app(2, 'c')], ['change', l]] },
  ];
  for (const [i, step] of steps.entries()) {
    if (i > 0) devices.news();
    told.length = 0;
    await devices.answer(step.listing);
    assert.deepStrictEqual(told, step.want(step.listing), step.what);
    assert.deepStrictEqual([watcher.devices, watcher.applications], [step.listing.devices, step.listing.applications],
      step.what);
  }
  watcher.close();
});

test('one listing at a time: news during one make one more after it', async () => {
  const { devices, watcher, told } = watch({ timeoutMs: 250 });
  assert.strictEqual(devices.pending.length, 2);
  devices.news();
  devices.news();
  assert.strictEqual(devices.pending.length, 2, 'a second listing began during the first');
  await devices.answer({ devices: [device('a', true)], applications: [] });
  assert.strictEqual(devices.pending.length, 2, 'the news during the first made no listing after it');
  await devices.answer({ devices: [device('a', true)], applications: [app(5, 'a')] });
  assert.strictEqual(devices.pending.length, 0);
  assert.deepStrictEqual(told.map(([name]) => name),
    ['deviceAdd', 'defaultDeviceChange', 'change', 'ready', 'applicationStart', 'change']);
  assert.deepStrictEqual(new Set(devices.timeouts), new Set([250]));
  watcher.close();
});

test('a listing that fails tells nothing and is tried again, sooner on news', async () => {
  const { devices, clock, watcher, told } = watch();
  await devices.answer(null);
  await clock.advance(RETRY_MS - 1);
  assert.strictEqual(devices.pending.length, 0, 'tried again too soon');
  await clock.advance(1);
  assert.strictEqual(devices.pending.length, 2, 'not tried again');
  await devices.answer(null);
  devices.news();
  assert.strictEqual(devices.pending.length, 2, 'news did not ask at once');
  const listing = { devices: [device('a', true)], applications: [] };
  await devices.answer(listing);
  await clock.advance(RETRY_MS * 3);
  assert.strictEqual(devices.pending.length, 0, 'the retry of a failure outlived the news');
  assert.deepStrictEqual(told.map(([name]) => name), ['deviceAdd', 'defaultDeviceChange', 'change', 'ready']);
  watcher.close();
});

test('close(): the watch closes, and nothing more is asked or told, a listing under way included', async () => {
  const { devices, clock, watcher, told } = watch();
  watcher.close();
  watcher.close();
  assert.strictEqual(devices.watches[0].closed, true);
  await devices.answer({ devices: [device('a', true)], applications: [app(1, 'a')] });
  devices.news();
  await clock.advance(RETRY_MS * 2);
  assert.deepStrictEqual([told, devices.pending.length, watcher.devices], [[], 0, null]);

  // Closed by a listener: the listing's later events are not told.
  const third = watch();
  third.watcher.once('deviceAdd', () => third.watcher.close());
  await third.devices.answer({ devices: [device('a', true), device('b')], applications: [] });
  assert.deepStrictEqual(third.told, [['deviceAdd', device('a', true)]]);

  // A failed listing's retry, pending at the close.
  const second = watch();
  await second.devices.answer(null);
  second.watcher.close();
  await second.clock.advance(RETRY_MS * 2);
  assert.strictEqual(second.devices.pending.length, 0);
});

test('its options are checked as the listings\' are', () => {
  assert.throws(() => new PlaybackWatcher({ timeoutMs: '1' }, { devices: standIn() }),
    { name: 'TypeError', code: 'ERR_INVALID_ARG_TYPE' });
  assert.throws(() => new PlaybackWatcher({ timeoutMs: -1 }, { devices: standIn() }),
    { name: 'RangeError', code: 'ERR_OUT_OF_RANGE' });
});
