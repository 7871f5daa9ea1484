'use strict';
// The default device's format as the device module reports it, asked of
// private sound servers of each format; its bound against a server that does
// not answer; and its news of a change of the default device.
const { test } = require('node:test');
const assert = require('node:assert');
const { execFileSync } = require('node:child_process');
const { runScenario, packagePath, testPackage, noServer, needsServer, startPrivateServer, soundServerScript } = require('../support');

const SURROUND_51 = ['FL', 'FR', 'BL', 'BR', 'FC', 'LFE'];

test('the device reports its rate, channels and layout, alike through every entry', needsServer, async (t) => {
  const cases = [
    { rate: 44100, channels: 1, layout: ['FC'], mask: 0x4 },
    { rate: 48000, channels: 2, layout: ['FL', 'FR'], mask: 0x3 },
    { rate: 48000, channels: 6, layout: SURROUND_51, mask: 0x3f },
    // The layout is the order of the samples: the pattern played in the
    // sink's own map comes through unchanged.
    { rate: 44100, channels: 6, layout: SURROUND_51, mask: 0x3f, play: 'surround-51' },
  ];
  for (const c of cases) {
    await t.test(`${c.rate} Hz, ${c.channels} channels`, async () => {
      const server = startPrivateServer({ rate: c.rate, channels: c.channels });
      try {
        const { reports: [r], code, stderr } = await runScenario('device/device-format.js', [testPackage, ...(c.play ? [c.play] : [])],
          { env: server.env, timeoutMs: 20000 });
        assert.strictEqual(code, 0, stderr);
        const { name, ...sync } = r.sync;
        assert.deepStrictEqual(sync, { sampleRate: c.rate, channels: c.channels, channelMask: c.mask, layout: c.layout,
          id: 'velora_sink', source: 'device', reason: null });
        assert.ok(typeof name === 'string' && name.length > 0, `name ${name}`);
        assert.deepStrictEqual(r.promised, r.sync);
        const device = { id: 'velora_sink', name, sampleRate: c.rate, channels: c.channels, layout: c.layout,
          channelMask: c.mask };
        assert.deepStrictEqual(r.format, { channels: c.channels, sampleRate: c.rate, sampleFormat: 's16',
          frameBytes: c.channels * 2, rateSource: 'device', layout: c.layout, channelMask: c.mask, device });
        if (c.play) assert.strictEqual(r.frames, c.rate);
      } finally {
        server.stop();
      }
    });
  }
});

test('without a server the format falls back at once and says why', async () => {
  const { reports: [r], code } = await runScenario('device/format-fallback.js', [testPackage], { env: { PULSE_SERVER: noServer } });
  assert.strictEqual(code, 0);
  const fallback = { channels: null, channelMask: 0, layout: null, id: null, name: null, source: 'fallback' };
  assert.deepStrictEqual({ ...r.sync, reason: undefined }, { sampleRate: 44100, ...fallback, reason: undefined });
  assert.strictEqual(r.sync.reason, 'there is no sound server running');
  assert.deepStrictEqual(r.promised, { ...r.sync, sampleRate: 48000 });
  assert.ok(r.ms < 1000, `${r.ms} ms`);
});

test('a server that does not answer never holds a stream\'s construction, and the lookups no longer than asked',
  needsServer, async () => {
    const server = startPrivateServer();
    const pid = Number(server.script('pid').trim());
    process.kill(pid, 'SIGSTOP');
    try {
      const { reports: [r], code, stderr } = await runScenario('device/stalled-server.js', [testPackage], { env: server.env });
      assert.strictEqual(code, 0, stderr);
      // The stream's capture thread looks for the device: nothing of it
      // waits on the loop.
      assert.ok(r.stream.constructMs < 200, `the construction blocked for ${r.stream.constructMs} ms`);
      assert.strictEqual(r.stream.code, 'ERR_VELORA_CAPTURE_ENDED');
      assert.deepStrictEqual([r.sync.source, r.sync.reason], ['fallback', 'the device did not answer within 200 ms']);
      assert.ok(r.sync.ms >= 190 && r.sync.ms < 400, `defaultFormatSync took ${r.sync.ms} ms`);
      assert.strictEqual(r.promised.source, 'fallback');
      assert.ok(r.promised.longestStallMs < 100, `defaultFormat stalled the loop for ${r.promised.longestStallMs} ms`);
      // Given longer than the backend's budget, both say that the server did
      // not answer, and within how long, which is how long they took.
      for (const b of r.budget) {
        const [, stated] = /^the sound server did not answer within (\d+) ms$/.exec(b.reason) || [];
        assert.ok(stated, b.reason);
        assert.ok(b.ms >= Number(stated) && b.ms < Number(stated) + 200, `${b.ms} ms, stated ${stated}`);
        assert.strictEqual(b.source, 'fallback');
      }
      assert.strictEqual(r.budget.length, 2);
      // So do a stream whose watchdog waits longer, and the device list.
      const noAnswer = 'the sound server did not answer within 500 ms';
      assert.deepStrictEqual(r.patient.error, ['ERR_VELORA_CAPTURE_ENDED', `velora: the capture ended on its own: ${noAnswer}`]);
      assert.deepStrictEqual(r.list.error, ['ERR_VELORA_DEVICE_QUERY', `velora: the playback devices could not be asked: ${noAnswer}`]);
      // The stopped server's backlog is full by then: a connect tried again
      // gives up when its next pause would end past the budget.
      for (const { ms } of [r.patient, r.list]) assert.ok(ms >= 480 && ms < 700, `told after ${ms} ms`);
    } finally {
      process.kill(pid, 'SIGCONT');
      server.stop();
    }
  });

test('news of the default device, with its id: once connected, on a change, after the server came back; ' +
  'none while nothing changes, nor after close',
  needsServer, async () => {
    const server = startPrivateServer();
    try {
      const { reports, code, stderr } = await runScenario('device/watch-default.js', [testPackage],
        { env: { ...server.env, SOUND_SCRIPT: soundServerScript }, timeoutMs: 20000 });
      // The watch left open did not keep the process alive.
      assert.strictEqual(code, 0, stderr);
      assert.deepStrictEqual(reports, [{ first: 'velora_sink', quiet: 0, changed: 'other', back: 'velora_sink', afterClose: 0 }]);
    } finally {
      server.stop();
    }
  });

test('the device module exports the queries, the watches, the capture and the failures\' constants only', () => {
  const { exported, failures } = JSON.parse(execFileSync(process.execPath, ['-p', `
    const native = require(require('./lib/binding').modulePath('velora_device'));
    JSON.stringify({ exported: Object.keys(native).sort().join(), failures: native.failures })`],
  { cwd: packagePath, encoding: 'utf8' }));
  assert.strictEqual(exported, 'Capture,ChangeWatch,DefaultDeviceWatch,applications,applicationsAsync,failures,list,listAsync,query,queryAsync');
  // Every kind a failure may have is in the one table of codes and words.
  const { KINDS } = require('../../lib/errors');
  assert.deepStrictEqual([...failures.kinds].sort(), Object.keys(KINDS).sort());
  assert.deepStrictEqual([failures.backend, typeof failures.serverBudgetMs],
    process.platform === 'win32' ? ['wasapi', 'object'] : ['pulse', 'number']);
});
