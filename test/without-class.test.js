'use strict';
// The class's file loads at the first use of Velora, not with the package:
// where it cannot load, Velora says why, and formats, device lists and
// streams work as ever.
const { test } = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const path = require('node:path');
const { runScenario, packagePath, tmpdir, needsServer } = require('./support');
const { CODE } = require('../lib/binding');

// The package's JavaScript with only the device module's build.
function packageWithoutClass(dir) {
  for (const part of ['index.js', 'package.json', 'lib']) fs.cpSync(path.join(packagePath, part), path.join(dir, part), { recursive: true });
  fs.mkdirSync(path.join(dir, 'build', 'Release'), { recursive: true });
  fs.copyFileSync(path.join(packagePath, 'build', 'Release', 'velora_device.node'), path.join(dir, 'build', 'Release', 'velora_device.node'));
  fs.symlinkSync(path.join(packagePath, 'node_modules'), path.join(dir, 'node_modules'));
  return dir;
}

test('require loads no native file; without the class\'s file only Velora fails, saying why', needsServer, async (t) => {
  const dir = tmpdir(t);
  const marker = path.join(dir, 'bun-marker.js');
  fs.writeFileSync(marker, 'globalThis.Bun = {};');
  const cases = [
    { name: 'both files there', pkg: () => packagePath, refused: null, loaded: ['velora.node', 'velora_device.node'] },
    { name: 'no class file', pkg: () => packageWithoutClass(path.join(dir, 'package')),
      refused: /^velora: no native module fits Node v[\d.]+, module version \d+, linux-x64\.$/, loaded: ['velora_device.node'] },
    { name: 'a runtime without Node\'s C++ API', pkg: () => packagePath, env: { NODE_OPTIONS: `--require ${marker}` },
      refused: /^velora: Bun cannot load the Velora class's native file\. It is built against V8's and Node's own C\+\+ API/,
      loaded: ['velora_device.node'] },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      const { code, stderr, reports: [r] } = await runScenario('package/without-class.js', [c.pkg()], { env: c.env, timeoutMs: 20000 });
      assert.strictEqual(code, 0, stderr);
      assert.strictEqual(r.error, undefined, r.error);
      assert.deepStrictEqual(r.atRequire, []);
      for (const use of ['new', 'call']) {
        if (!c.refused) assert.strictEqual(r.uses[use], null);
        else {
          assert.strictEqual(r.uses[use].code, CODE);
          assert.match(r.uses[use].message, c.refused);
        }
      }
      assert.deepStrictEqual([r.source, r.devices.includes('velora_sink')], ['device', true]);
      assert.ok(r.frames >= 0.9 * 48000, `pattern frames: ${r.frames}`);
      assert.deepStrictEqual(r.atEnd.sort(), c.loaded);
    });
  }
});
