'use strict';
// Bun and Deno, where found (VELORA_TEST_BUN, VELORA_TEST_DENO, or on PATH;
// npm's bun and deno packages have them): the device module loads there,
// streams record the played pattern sample-exact, survive forced
// collections with no script holding them, workers end mid-stream and a
// callback exits the process; the class says why it cannot load.
const { test } = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { execFileSync } = require('node:child_process');
const { runChild, tmpdir, testPackage, needsServer } = require('./support');
const { CODE } = require('../lib/binding');

function find(variable, name) {
  if (process.env[variable]) return process.env[variable];
  try {
    return execFileSync('sh', ['-c', `command -v ${name}`], { encoding: 'utf8' }).trim() || null;
  } catch {
    return null;
  }
}

const runtimes = [
  { name: 'Bun', file: find('VELORA_TEST_BUN', 'bun'), args: () => [] },
  // What the package needs there (read, env, ffi), and what the scenario's
  // player and reports need: a child process, and files in the temporary folder.
  { name: 'Deno', file: find('VELORA_TEST_DENO', 'deno'), args: () => ['run', '--allow-read', '--allow-env',
    '--allow-ffi', '--allow-run', '--allow-sys', `--allow-write=${os.tmpdir()}`] },
];

// Reports through a file: Deno hands a child no descriptor beyond the standard three.
async function scenario(t, runtime, name, args) {
  const reports = path.join(tmpdir(t), 'reports');
  const result = await runChild([...runtime.args(), path.join(__dirname, 'scenarios', name), ...args],
    { node: runtime.file, env: { ...process.env, VELORA_REPORT_FILE: reports }, timeoutMs: 30000, label: `${runtime.name} ${name}` });
  assert.deepStrictEqual([result.code, result.signal], [0, null], result.stderr);
  return fs.existsSync(reports) ? fs.readFileSync(reports, 'utf8').trim().split('\n').map((line) => JSON.parse(line)) : [];
}

for (const runtime of runtimes) {
  test(`${runtime.name}: streams, device lists, workers and exits on the device module; the class refused`,
    { ...needsServer, skip: needsServer.skip || (!runtime.file && `no ${runtime.name.toLowerCase()} found`) }, async (t) => {
      await t.test('the class says why, the rest works, a stream is sample-exact', async (t) => {
        const [r] = await scenario(t, runtime, 'package/without-class.js', [testPackage]);
        for (const use of ['new', 'call']) {
          assert.strictEqual(r.uses[use].code, CODE);
          assert.match(r.uses[use].message, new RegExp(`^velora: ${runtime.name} [\\d.]+ cannot load the Velora class's native file\\.`));
        }
        assert.deepStrictEqual({ ...r, uses: undefined }, { atRequire: [], uses: undefined, source: 'device',
          devices: ['velora_sink'], frames: 48000, atEnd: ['velora_device.node'] });
      });
      for (const kind of ['native', 'stream']) {
        await t.test(`an unheld ${kind} capture under forced collections`, async (t) => {
          assert.deepStrictEqual(await scenario(t, runtime, 'stream/unheld.js', [kind, testPackage]),
            [{ frames: 48000, collected: [kind === 'native' ? 'capture' : 'stream'] }]);
        });
      }
      await t.test('workers terminated mid-stream, then the main thread records', async (t) => {
        assert.deepStrictEqual(await scenario(t, runtime, 'workers/runtime-workers.js', [testPackage, 'terminate']),
          [{ terminated: [0, 15, 300], frames: 48000 }]);
      });
      await t.test('an exit from a stream\'s callback', async (t) => {
        assert.deepStrictEqual(await scenario(t, runtime, 'workers/runtime-workers.js', [testPackage, 'exit']), [{ exiting: true }]);
      });
    });
}
