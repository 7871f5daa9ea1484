'use strict';
// The class's file loads at the first use of Velora, not with the package:
// where it cannot load (no file for this Node module version, as in an
// Electron without a rebuild, or another runtime), Velora says why, and
// formats, device lists and streams work as ever on the device module.
const { test } = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const path = require('node:path');
const { runScenario, packagePath, tmpdir, needsServer } = require('./support');
const { CODE, MAIN, DEVICE, DEVICE_NAPI, prebuildName } = require('../lib/binding');

const prebuilds = path.join('prebuilds', 'linux-x64');
const devicePrebuild = prebuildName(DEVICE, DEVICE_NAPI, 'glibc');

// The package's JavaScript with the native files named (relative paths).
function packageWith(dir, natives) {
  for (const part of ['index.js', 'package.json', 'lib']) fs.cpSync(path.join(packagePath, part), path.join(dir, part), { recursive: true });
  for (const rel of natives) {
    fs.mkdirSync(path.dirname(path.join(dir, rel)), { recursive: true });
    fs.copyFileSync(path.join(packagePath, rel), path.join(dir, rel));
  }
  fs.symlinkSync(path.join(packagePath, 'node_modules'), path.join(dir, 'node_modules'));
  return dir;
}

// Every prebuilt file of this platform, its manifest included, but `left out`.
function prebuiltBut(leftOut) {
  const files = fs.existsSync(path.join(packagePath, prebuilds)) ? fs.readdirSync(path.join(packagePath, prebuilds)) : [];
  assert.ok(files.includes(devicePrebuild), 'prebuilt binaries are missing: npm run prebuilds');
  return files.filter((file) => file !== leftOut).map((file) => path.join(prebuilds, file));
}

// A preload that makes this Node look like another runtime or module version.
const versions = (changes) => `Object.defineProperty(process, 'versions', { enumerable: true, configurable: true, ` +
  `value: Object.freeze({ ...process.versions, ...${JSON.stringify(changes)} }) });`;

test('require loads no native file; without the class\'s file only Velora fails, saying why', needsServer, async (t) => {
  const dir = tmpdir(t);
  const preload = (name, text) => {
    const file = path.join(dir, `${name}-preload.js`);
    fs.writeFileSync(file, text);
    return { NODE_OPTIONS: `--require ${file}` };
  };
  const ownClass = prebuildName(MAIN, process.versions.modules, 'glibc');
  const esc = (text) => text.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');
  // Why, where it looked, and the rebuild for that runtime.
  const noneFits = (runtime, modules, rebuild) => (pkg) => new RegExp(`^velora: no native module fits ${esc(runtime)}, ` +
    `module version ${modules}, linux-x64\\.\\nLooked for ${esc(pkg)}/build/Release/velora\\.node and for node\\.abi${modules}\\.node ` +
    `\\(any tags\\) in ${esc(pkg)}/prebuilds/linux-x64\\.\\nBuild it for this ${runtime.split(' ')[0]} from source with: ` +
    `${esc(rebuild)}\\n`);
  const node = (modules) => noneFits(`Node ${process.version}`, modules, 'VELORA_BUILD_FROM_SOURCE=1 npm rebuild velora');
  const cases = [
    { name: 'both files there', pkg: () => packagePath, refused: null, loaded: ['velora.node', 'velora_device.node'] },
    { name: 'no class file', pkg: () => packageWith(path.join(dir, 'package'), ['build/Release/velora_device.node']),
      refused: node(process.versions.modules), loaded: ['velora_device.node'] },
    { name: 'a runtime without Node\'s C++ API', pkg: () => packagePath, env: preload('bun-marker', 'globalThis.Bun = {};'),
      refused: () => /^velora: Bun cannot load the Velora class's native file\. It is built against V8's and Node's own C\+\+ API/,
      loaded: ['velora_device.node'] },
    // The prebuilt files as installed, under a module version that has no
    // class prebuild: the one device file is taken by its Node-API version.
    { name: 'prebuilds with every class file but this Node\'s', pkg: () => packageWith(path.join(dir, 'without-own'),
      prebuiltBut(ownClass)), refused: node(process.versions.modules), loaded: [devicePrebuild] },
    { name: 'prebuilds, and a later Node\'s module version', pkg: () => packageWith(path.join(dir, 'later'), prebuiltBut(null)),
      env: preload('later', versions({ modules: '999' })), refused: node('999'), loaded: [devicePrebuild] },
    { name: 'prebuilds, and an Electron\'s module version', pkg: () => packageWith(path.join(dir, 'electron'), prebuiltBut(null)),
      env: preload('electron', versions({ electron: '33.2.0', modules: '130' })),
      refused: noneFits('Electron 33.2.0', '130', 'npx @electron/rebuild -f -w velora'), loaded: [devicePrebuild] },
  ];
  // The quick suite runs without the prebuilt files; the full run makes them first.
  const havePrebuilds = fs.existsSync(path.join(packagePath, prebuilds, devicePrebuild));
  for (const c of cases) {
    const skip = c.name.startsWith('prebuilds') && !havePrebuilds && 'needs the prebuilt files (npm run prebuilds)';
    await t.test(c.name, { skip }, async () => {
      const pkg = c.pkg();
      const { code, stderr, reports: [r] } = await runScenario('package/without-class.js', [pkg], { env: c.env, timeoutMs: 20000 });
      assert.strictEqual(code, 0, stderr);
      assert.strictEqual(r.error, undefined, r.error);
      assert.deepStrictEqual(r.atRequire, []);
      for (const use of ['new', 'call']) {
        if (!c.refused) assert.strictEqual(r.uses[use], null);
        else {
          assert.strictEqual(r.uses[use].code, CODE);
          assert.match(r.uses[use].message, c.refused(pkg));
        }
      }
      assert.deepStrictEqual([r.source, r.devices.includes('velora_sink')], ['device', true]);
      assert.ok(r.frames >= 0.9 * 48000, `pattern frames: ${r.frames}`);
      assert.deepStrictEqual(r.atEnd.sort(), c.loaded);
    });
  }
});
