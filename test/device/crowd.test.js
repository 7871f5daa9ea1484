'use strict';
// Many connections to one server at the same moment: captures, queries in
// workers and other programs all get theirs. A server takes new
// connections off a short backlog (PulseAudio's holds 5), and may create
// streams one after the other.
const { test } = require('node:test');
const assert = require('node:assert');
const { spawn } = require('node:child_process');
const { runScenario, needsServer, fullRunOnly, startPrivateServer, testPackage } = require('../support');

test('captures of 24 formats, 16 device lists in workers and 3 other players, all at once, all get through',
  fullRunOnly(needsServer), async () => {
    const server = startPrivateServer();
    try {
      const { reports: [r], code, stderr } = await runScenario('device/crowd.js', ['24', '16', '3', testPackage],
        { env: server.env, timeoutMs: 30000 });
      assert.strictEqual(code, 0, stderr);
      assert.deepStrictEqual(r.captures, Array(24).fill('data'));
      assert.deepStrictEqual(r.workers, Array(16).fill({ devices: 1 }));
      assert.deepStrictEqual(r.players, [0, 0, 0]);
    } finally {
      server.stop();
    }
  });

// Clients that stay connected until killed, started one after the other
// until the server turns them away.
async function fillServer(env, most) {
  const clients = [];
  for (let i = 0; i < most; i++) {
    const client = spawn('pactl', ['subscribe'], { env, stdio: 'ignore' });
    const exited = new Promise((resolve) => client.once('exit', () => resolve(true)));
    clients.push(client);
    // A client the server took stays; one it turned away exits at once.
    if (await Promise.race([exited, new Promise((resolve) => setTimeout(() => resolve(false), 100))])) break;
  }
  return () => clients.forEach((c) => c.kill());
}

test('a server at its limit of clients is told apart from no server: each call says it refused', fullRunOnly(needsServer),
  async () => {
    const server = startPrivateServer();
    const release = await fillServer(server.env, 80);
    try {
      const { reports: [r], code, stderr } = await runScenario('device/server-full.js', [testPackage], { env: server.env });
      assert.strictEqual(code, 0, stderr);
      const refused = 'the sound server refused the connection: it takes no more clients';
      assert.strictEqual(r.list.error, `velora: the playback devices could not be asked: ${refused}`);
      assert.deepStrictEqual(r.format, { source: 'fallback', reason: refused });
      assert.deepStrictEqual(r.stream, { code: 'ERR_VELORA_SERVER_FULL', message: `velora: ${refused}` });
    } finally {
      release();
      server.stop();
    }
  });
