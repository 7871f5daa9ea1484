'use strict';
// What plays, on private servers (PulseAudio, or PipeWire's pulse server with
// VELORA_SOUND_SERVER=pipewire): each of three players with its pid, name,
// binary, stream and device, alike through the listings and `velora apps`,
// and a stream of no process left out;
// the listings' failure without a server; and the watcher's news of a
// player that starts and ends, and of a device that comes and becomes the
// default.
const { test } = require('node:test');
const assert = require('node:assert');
const { spawn, execFileSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const { runScenario, run, packagePath, testPackage, noServer, needsServer, startPrivateServer, soundServerScript,
  tmpdir } = require('../support');

const cli = path.join(packagePath, 'bin', 'velora.js');

// 30 s of 8 kHz mono silence: a player of it plays until it is stopped.
function silence(t) {
  const file = path.join(tmpdir(t), 'silence.raw');
  fs.writeFileSync(file, Buffer.alloc(8000 * 2 * 30));
  return file;
}

function player(env, file, { name, device }) {
  const args = ['--playback', '--raw', '--format=s16le', '--rate=8000', '--channels=1', `--client-name=${name}`,
    `--stream-name=${name}-stream`, ...(device ? [`--device=${device}`] : []), file];
  return spawn('pacat', args, { env, stdio: 'ignore' });
}

// The listing with each stream's id checked (digits, none twice) and taken out.
function withoutIds(list) {
  const ids = list.flatMap((a) => a.streams.map((s) => s.id));
  assert.ok(ids.every((id) => /^\d+$/.test(id)), `ids ${ids}`);
  assert.strictEqual(new Set(ids).size, ids.length, `ids ${ids}`);
  return list.map((a) => ({ ...a, streams: a.streams.map(({ id, ...s }) => s) }));
}

test('each player once, with its pid, name, binary, stream and device, alike through every entry; a stream of ' +
  'no process left out', needsServer, async (t) => {
    const server = startPrivateServer();
    const file = silence(t);
    const players = [];
    try {
      server.script('add-sink', 'other');
      // A sink input that no process plays: the server's own loopback.
      execFileSync('pactl', ['load-module', 'module-loopback', 'source=other.monitor', 'sink=velora_sink'],
        { env: { ...process.env, ...server.env }, stdio: 'ignore' });
      players.push(player(server.env, file, { name: 'alpha' }), player(server.env, file, { name: 'beta' }),
        player(server.env, file, { name: 'gamma', device: 'other' }));
      const { reports: [r], code, stderr } = await runScenario('device/applications.js', [testPackage, '3'],
        { env: server.env });
      assert.strictEqual(code, 0, stderr);
      const want = players.map((p, i) => ({ pid: p.pid, name: ['alpha', 'beta', 'gamma'][i], binary: 'pacat',
        streams: [{ name: `${['alpha', 'beta', 'gamma'][i]}-stream`, device: i === 2 ? 'other' : 'velora_sink' }] }))
        .sort((a, b) => a.pid - b.pid);
      assert.deepStrictEqual(withoutIds(r.sync.list), want);
      assert.deepStrictEqual(r.promised.list, r.sync.list);
      t.diagnostic(`listed in ${r.sync.ms.toFixed(1)} ms (sync), ${r.promised.ms.toFixed(1)} ms (promise)`);

      const json = await run(process.execPath, [cli, 'apps', '--json'], { env: server.env });
      assert.strictEqual(json.code, 0, json.stderr);
      assert.deepStrictEqual(JSON.parse(json.stdout), r.sync.list);
      const text = await run(process.execPath, [cli, 'apps'], { env: server.env });
      assert.strictEqual(text.code, 0, text.stderr);
      assert.strictEqual(text.stdout, r.sync.list.map((a) =>
        `${a.pid} ${a.name} (pacat)\n    ${a.streams[0].id} ${a.name}-stream -> ${a.streams[0].device}\n`).join(''));

      // Once they have ended, nothing plays.
      for (const p of players) p.kill('SIGTERM');
      await Promise.all(players.map((p) => new Promise((resolve) => p.exitCode !== null ? resolve() : p.on('exit', resolve))));
      const none = await runScenario('device/applications.js', [testPackage, '0'], { env: server.env });
      assert.deepStrictEqual([none.reports[0].sync.list, none.reports[0].promised.list], [[], []]);
      const empty = await run(process.execPath, [cli, 'apps'], { env: server.env });
      assert.deepStrictEqual([empty.code, empty.stdout, empty.stderr], [0, '', 'nothing plays\n']);
    } finally {
      for (const p of players) p.kill('SIGKILL');
      server.stop();
    }
  });

test('without a server the listings fail at once with the query code, and the command with 4', async () => {
  const env = { PULSE_SERVER: noServer };
  const { reports: [r], code, stderr } = await runScenario('device/applications.js', [testPackage, '0'], { env });
  assert.strictEqual(code, 0, stderr);
  for (const entry of [r.sync, r.promised]) {
    assert.strictEqual(entry.error.code, 'ERR_VELORA_DEVICE_QUERY');
    assert.match(entry.error.message, /^velora: what plays could not be asked: there is no sound server running$/);
    assert.ok(entry.ms < 1000, `${entry.ms} ms`);
  }
  const cmd = await run(process.execPath, [cli, 'apps'], { env: { ...process.env, ...env } });
  assert.deepStrictEqual([cmd.code, cmd.stdout], [4, '']);
  assert.match(cmd.stderr, /^velora: what plays could not be asked/);
});

test('the watcher tells of a player that starts and ends, of a device that comes and of a new default; nothing ' +
  'after close(), and an open one does not keep the process', needsServer, async (t) => {
  const server = startPrivateServer();
  try {
    const { reports: [r], code, stderr } = await runScenario('device/watch-playback.js', [testPackage, silence(t)],
      { env: { ...server.env, SOUND_SCRIPT: soundServerScript }, timeoutMs: 30000 });
    assert.strictEqual(code, 0, stderr);
    assert.deepStrictEqual(r.ready.applications, []);
    assert.deepStrictEqual(r.ready.devices.map((d) => [d.id, d.isDefault]), [['velora_sink', true]]);
    assert.deepStrictEqual(r.first, ['deviceAdd', 'defaultDeviceChange', 'change', 'ready']);
    assert.ok(r.started, 'no applicationStart for the player');
    assert.deepStrictEqual(r.started.args, [{ pid: r.pid, name: 'late', binary: 'pacat',
      streams: [{ id: r.started.args[0].streams[0].id, name: 'late-stream', device: 'velora_sink' }] }]);
    assert.ok(r.stopped, 'no applicationStop for the player');
    assert.strictEqual(r.stopped.args[0].pid, r.pid);
    assert.ok(r.added, 'no deviceAdd for the new sink');
    assert.ok(r.moved, 'no defaultDeviceChange to the new sink');
    assert.strictEqual(r.afterClose, 0);
    t.diagnostic(`told after: start ${r.started.ms} ms, stop ${r.stopped.ms} ms, device ${r.added.ms} ms, ` +
      `default ${r.moved.ms} ms`);
  } finally {
    server.stop();
  }
});
