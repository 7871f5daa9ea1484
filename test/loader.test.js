'use strict';
// The loader: which native file it takes, what it says when none fits or the
// one it found does not load, and what the Linux binaries export and need.
const { test } = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const path = require('node:path');
const { runScenario, run, tmpdir, packagePath, noServer } = require('./support');
const { linuxTargets } = require('../scripts/prebuild');
const { load, modulePath } = require('../lib/binding');

const modules = process.versions.modules;
const here = `Node ${process.version}, module version ${modules}, ${process.platform}-${process.arch}`;
const rebuild = /\nBuild it for this Node from source with: npm rebuild velora --build-from-source\n/;
const esc = (text) => text.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');

// The package's JavaScript in `dir`, with the native files of `natives`
// ({ relative path: source file or bytes }).
function packageCopy(dir, natives) {
  for (const f of ['package.json', 'index.js', 'lib']) fs.cpSync(path.join(packagePath, f), path.join(dir, f), { recursive: true });
  fs.symlinkSync(path.join(packagePath, 'node_modules'), path.join(dir, 'node_modules'));
  for (const [rel, from] of Object.entries(natives)) {
    fs.mkdirSync(path.dirname(path.join(dir, rel)), { recursive: true });
    if (Buffer.isBuffer(from)) fs.writeFileSync(path.join(dir, rel), from);
    else fs.copyFileSync(from, path.join(dir, rel));
  }
  return dir;
}

test('the loader takes a build, else the prebuilt binary of this Node, and says what to do when neither loads', async (t) => {
  const build = load() && modulePath();
  assert.match(build, /build\/Release\/velora\.node$/, 'run the build first');
  const deviceBuild = modulePath('velora_device');
  const other = linuxTargets().find((target) => target.abi !== modules);
  const ownPrebuild = `prebuilds/linux-x64/node.abi${modules}.glibc.node`;
  const ownDevicePrebuild = `prebuilds/linux-x64/velora_device.abi${modules}.glibc.node`;
  const noneFits = (dir) => new RegExp(`^velora: no native module fits ${esc(here)}\\.\\nLooked for ${esc(dir)}/build/Release/velora\\.node ` +
    `and for node\\.abi${modules}\\.node \\(any tags\\) in ${esc(dir)}/prebuilds/linux-x64\\.`);
  const cases = [
    { name: 'nothing built', natives: {}, error: noneFits },
    { name: 'only the prebuild of another Node line', natives: { [`prebuilds/linux-x64/node.abi${other.abi}.glibc.node`]: other.file },
      error: noneFits },
    { name: 'only a prebuild for musl', natives: { [`prebuilds/linux-x64/node.abi${modules}.musl.node`]: build }, error: noneFits },
    { name: 'a build for another module version', natives: { 'build/Release/velora.node': other.file },
      error: (dir) => new RegExp(`^velora: cannot load ${esc(dir)}/build/Release/velora\\.node into ${esc(here)}: ` +
        `it was built for module version ${other.abi}\\.\\n`) },
    { name: 'a build that is no shared object', natives: { 'build/Release/velora.node': Buffer.from('not a module\n') },
      error: (dir) => new RegExp(`^velora: cannot load ${esc(dir)}/build/Release/velora\\.node into ${esc(here)}: ` +
        '.*(invalid ELF|too short)') },
    // The device module's file is never taken for the class's, wherever it is.
    { name: 'only the device module built', natives: { 'build/Release/velora_device.node': deviceBuild }, error: noneFits },
    { name: 'only the device module\'s prebuild', natives: { [ownDevicePrebuild]: deviceBuild }, error: noneFits },
    { name: 'the prebuilds of this Node', natives: { [ownDevicePrebuild]: deviceBuild, [ownPrebuild]: build },
      file: ownPrebuild, device: ownDevicePrebuild },
    { name: 'the class\'s prebuild alone', natives: { [ownPrebuild]: build }, file: ownPrebuild, device: null },
    { name: 'a build and prebuilds', natives: { 'build/Release/velora.node': build, [ownPrebuild]: build,
      'build/Release/velora_device.node': deviceBuild, [ownDevicePrebuild]: deviceBuild,
      [`prebuilds/linux-x64/node.abi${other.abi}.glibc.node`]: other.file },
    file: 'build/Release/velora.node', device: 'build/Release/velora_device.node' },
  ];
  await Promise.all(cases.map((c) => t.test(c.name, async (t) => {
    const dir = packageCopy(tmpdir(t), c.natives);
    const { reports: [r] } = await runScenario('package-exports.js', [dir], { env: { PULSE_SERVER: noServer } });
    if (c.error) {
      assert.strictEqual(r.error && r.error.code, 'ERR_VELORA_NATIVE_MODULE', JSON.stringify(r));
      assert.match(r.error.message, c.error(dir));
      assert.match(r.error.message, rebuild);
    } else {
      assert.deepStrictEqual([r.file, r.device, r.value, r.error], [c.file, c.device, 7, undefined]);
    }
  })));
});

// The oldest C and C++ runtimes the README promises the prebuilt binaries to.
const RUNTIME_LIMITS = { GLIBC: '2.34', GLIBCXX: '3.4.29' };
const newer = (a, b) => {
  const [x, y] = [a, b].map((v) => v.split('.').map(Number));
  for (let i = 0; i < Math.max(x.length, y.length); i++) if ((x[i] || 0) !== (y[i] || 0)) return (x[i] || 0) > (y[i] || 0);
  return false;
};

test('the Linux binaries export only their registration, need no newer runtime than promised, and do not link libpulse', async () => {
  const files = [modulePath(), modulePath('velora_device'), ...linuxTargets().flatMap((target) => [target.file, target.deviceFile])];
  for (const file of files) {
    const symbols = await run('nm', ['-D', '--defined-only', '--format=just-symbols', file]);
    assert.strictEqual(symbols.code, 0, symbols.stderr);
    const exported = symbols.stdout.split('\n').filter(Boolean);
    assert.deepStrictEqual(exported.filter((name) => !/^node_register_module_v\d+$/.test(name)), [], file);
    const dynamic = await run('readelf', ['-d', file]);
    const needed = [...dynamic.stdout.matchAll(/\(NEEDED\)\s+Shared library: \[(.+)\]/g)].map((m) => m[1]);
    assert.ok(needed.includes('libc.so.6'), `${file}: ${needed}`);
    assert.deepStrictEqual(needed.filter((lib) => /pulse/.test(lib)), [], file);
    const imports = (await run('objdump', ['-T', file])).stdout;
    const required = [...imports.matchAll(/\((GLIBC|GLIBCXX)_([\d.]+)\)/g)].map((m) => [m[1], m[2]]);
    assert.ok(required.some(([lib]) => lib === 'GLIBC'), `${file}: no versioned imports found`);
    assert.deepStrictEqual(required.filter(([lib, version]) => newer(version, RUNTIME_LIMITS[lib])), [], file);
  }
});

test('worker threads load the package after the main thread has', async () => {
  const { reports } = await runScenario('worker-load.js', [packagePath], { env: { PULSE_SERVER: noServer } });
  const loaded = { Velora: 'function' };
  assert.deepStrictEqual(reports, [{ main: loaded, workers: [loaded, loaded] }]);
});
