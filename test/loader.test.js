'use strict';
// The loader: which native file it takes, what it says when none fits or the
// one it found does not load, what it refuses to hand to the dynamic loader
// (damaged files, other runtimes), what the Linux binaries export and need, and
// what the device files import on both platforms.
const { test } = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const path = require('node:path');
const { runScenario, runChild, run, tmpdir, packagePath, noServer } = require('./support');
const { linuxTargets, windowsTargets, filesOf } = require('../scripts/build/prebuild');
const { load, modulePath, prebuildName, CODE, MAIN, DEVICE, DEVICE_NAPI, STAMP, CHECKS, RTLD_NOW } = require('../lib/binding');
const { checkFile, stamp } = require('../lib/native-file');

const modules = process.versions.modules;
const here = `Node ${process.version}, module version ${modules}, ${process.platform}-${process.arch}`;
const rebuild = /\nBuild it for this Node from source with: VELORA_BUILD_FROM_SOURCE=1 npm rebuild velora\n/;
const esc = (text) => text.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');
const noneFits = (dir) => new RegExp(`^velora: no native module fits ${esc(here)}\\.\\nLooked for ${esc(dir)}/build/Release/velora\\.node ` +
  `and for node\\.abi${modules}\\.node \\(any tags\\) in ${esc(dir)}/prebuilds/linux-x64\\.`);
const cannotLoad = (dir, rel, reason) => new RegExp(`^velora: cannot load ${esc(path.join(dir, rel))} into ${esc(here)}: ${reason}`);
const ownPrebuild = `prebuilds/linux-x64/${prebuildName(MAIN, modules, 'glibc')}`;
const ownDevicePrebuild = `prebuilds/linux-x64/${prebuildName(DEVICE, DEVICE_NAPI, 'glibc')}`;
// A device module for Node-API version `napi`, with `tags`.
const devicePrebuild = (napi, tags = '.glibc') => `prebuilds/linux-x64/velora_device.napi${napi}${tags}.node`;
const manifest = 'prebuilds/linux-x64/SHA256SUMS';

// The package's JavaScript in `dir`, with the native files of `natives`
// ({ relative path: source file, bytes, or null for a directory }).
function packageCopy(dir, natives) {
  for (const f of ['package.json', 'index.js', 'lib']) fs.cpSync(path.join(packagePath, f), path.join(dir, f), { recursive: true });
  fs.symlinkSync(path.join(packagePath, 'node_modules'), path.join(dir, 'node_modules'));
  for (const [rel, from] of Object.entries(natives)) {
    fs.mkdirSync(path.dirname(path.join(dir, rel)), { recursive: true });
    if (from === null) fs.mkdirSync(path.join(dir, rel));
    else if (Buffer.isBuffer(from)) fs.writeFileSync(path.join(dir, rel), from);
    else fs.copyFileSync(from, path.join(dir, rel));
  }
  return dir;
}

test('the loader takes a build, else the prebuilt binary of this Node, and says what to do when neither loads', async (t) => {
  const build = load() && modulePath();
  assert.match(build, /build\/Release\/velora\.node$/, 'run the build first');
  const deviceBuild = modulePath('velora_device');
  const other = linuxTargets().find((target) => target.abi !== modules);
  const several = (rel, arches) => rel.replace('linux-x64', `linux-${arches}`);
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
    // The device module by the Node-API version it needs, whatever the module version.
    { name: 'a device module for a later Node-API version only', natives: { [ownPrebuild]: build, [devicePrebuild(99)]: deviceBuild },
      file: ownPrebuild, device: null },
    { name: 'a device module for a later Node-API version, and this one', natives: { [ownPrebuild]: build,
      [devicePrebuild(99)]: deviceBuild, [ownDevicePrebuild]: deviceBuild }, file: ownPrebuild, device: ownDevicePrebuild },
    { name: 'device modules for an earlier Node-API version and this one', natives: { [ownPrebuild]: build,
      [devicePrebuild(3)]: deviceBuild, [ownDevicePrebuild]: deviceBuild }, file: ownPrebuild, device: ownDevicePrebuild },
    { name: 'a device module for musl only', natives: { [ownPrebuild]: build, [devicePrebuild(DEVICE_NAPI, '.musl')]: deviceBuild },
      file: ownPrebuild, device: null },
    { name: 'a device module without tags', natives: { [ownPrebuild]: build, [devicePrebuild(DEVICE_NAPI, '')]: deviceBuild },
      file: ownPrebuild, device: devicePrebuild(DEVICE_NAPI, '') },
    // Folders by node-gyp-build's rule: this architecture alone first, else the fewest architectures.
    { name: 'prebuilds in a folder of several architectures', natives: { [several(ownPrebuild, 'arm64+x64')]: build,
      [several(ownDevicePrebuild, 'arm64+x64')]: deviceBuild, [several(ownPrebuild, 'arm64+ia32+x64')]: other.file },
    file: several(ownPrebuild, 'arm64+x64'), device: several(ownDevicePrebuild, 'arm64+x64') },
    { name: 'prebuilds of this architecture alone and of several', natives: { [several(ownPrebuild, 'arm64+x64')]: other.file,
      [ownPrebuild]: build, [ownDevicePrebuild]: deviceBuild }, file: ownPrebuild, device: ownDevicePrebuild },
    { name: 'a build and prebuilds', natives: { 'build/Release/velora.node': build, [ownPrebuild]: build,
      'build/Release/velora_device.node': deviceBuild, [ownDevicePrebuild]: deviceBuild,
      [`prebuilds/linux-x64/node.abi${other.abi}.glibc.node`]: other.file },
    file: 'build/Release/velora.node', device: 'build/Release/velora_device.node' },
  ];
  await Promise.all(cases.map((c) => t.test(c.name, async (t) => {
    const dir = packageCopy(tmpdir(t), c.natives);
    const { reports: [r] } = await runScenario('package/package-exports.js', [dir], { env: { PULSE_SERVER: noServer } });
    if (c.error) {
      assert.strictEqual(r.error && r.error.code, 'ERR_VELORA_NATIVE_MODULE', JSON.stringify(r));
      assert.match(r.error.message, c.error(dir));
      assert.match(r.error.message, rebuild);
    } else {
      assert.deepStrictEqual([r.file, r.device, r.value, r.error], [c.file, c.device, 7, undefined]);
    }
  })));
});

// Where section `name` of an ELF file starts in it, as readelf tells.
async function sectionOffset(file, name) {
  const { stdout } = await run('readelf', ['-S', '-W', file]);
  const line = stdout.split('\n').find((l) => l.includes(` ${name} `));
  assert.ok(line, `${file} has no ${name}`);
  return parseInt(line.slice(line.indexOf(name) + name.length).trim().split(/\s+/)[2], 16);
}

// A copy of `bytes` changed by `write(copy)`.
const patched = (bytes, write) => {
  const copy = Buffer.from(bytes);
  write(copy);
  return copy;
};

const windowsDll = () => filesOf(windowsTargets(linuxTargets())).find((file) => file.includes('win32-x64'));

test('a native file that would crash the process that loads it is refused, with what is wrong with it', async (t) => {
  // Each made of the intact file (null: a directory in its place). Cut short,
  // a file killed the loading process with SIGBUS.
  const damages = [
    { name: 'cut to 1000 bytes', damage: (b) => b.subarray(0, 1000),
      reason: () => 'it is 1000 bytes long, but its loadable segment \\d+ ends at byte \\d+: the file is truncated or damaged\\.' },
    { name: 'cut in half', damage: (b) => b.subarray(0, b.length >> 1),
      reason: (size) => `it is ${size >> 1} bytes long, but its loadable segment \\d+ ends at byte \\d+: the file is truncated or damaged\\.` },
    // The dynamic loader never maps the section table: this one loaded without a word.
    { name: 'its last 64 bytes cut off', damage: (b) => b.subarray(0, b.length - 64),
      reason: (size) => `it is ${size - 64} bytes long, but its section header table ends at byte ${size}: ` },
    // The dynamic linker writes where a relocation points (SIGSEGV), and
    // asserts the type of the first ones (the process ends).
    { name: 'its first relocation aimed outside it', damage: async (b, file) => {
      const at = await sectionOffset(file, '.rela.dyn');
      return patched(b, (copy) => copy.writeBigUInt64LE(0x7fff00000000n, at));
    }, reason: () => 'its relocation table is damaged \\(entry 0\\)\\.' },
    { name: 'its first relative relocation of another type', damage: async (b, file) => {
      const at = await sectionOffset(file, '.rela.dyn');
      return patched(b, (copy) => copy.writeUInt32LE(6, at + 8));
    }, reason: () => 'its relocation table is damaged \\(entry 0\\)\\.' },
    { name: 'made for arm64', damage: (b) => patched(b, (copy) => copy.writeUInt16LE(183, 18)),
      reason: () => 'it is built for arm64, and this process is x64\\.' },
    { name: 'a 32-bit file', damage: (b) => patched(b, (copy) => (copy[4] = 1)),
      reason: () => 'it is a 32-bit ELF file, and this process is 64-bit \\(x64\\)\\.' },
    { name: 'an executable', damage: (b) => patched(b, (copy) => copy.writeUInt16LE(2, 16)),
      reason: () => 'it is an ELF executable, not a shared object\\.' },
    { name: 'a Windows DLL in its place', damage: () => fs.readFileSync(windowsDll()),
      reason: () => 'invalid ELF header: it is a Windows DLL or program \\(PE\\)\\.' },
    { name: 'a directory in its place', damage: () => null, reason: () => 'it is a directory, not a native module\\.' },
    // Past every check of its structure, the recorded sha256 alone tells.
    { name: 'the start of its code overwritten', prebuiltOnly: true, damage: async (b, file) => {
      const at = await sectionOffset(file, '.text');
      return patched(b, (copy) => copy.fill(0xcc, at, at + 64));
    }, reason: () => 'its contents differ from the sha256 recorded in SHA256SUMS when it was made: the file is damaged ' +
      '\\(installing velora again restores it\\)\\.' },
  ];
  const places = [
    { name: 'the class\'s build', load: MAIN, rel: 'build/Release/velora.node', from: modulePath(MAIN) },
    { name: 'the device module\'s build', load: DEVICE, rel: 'build/Release/velora_device.node', from: modulePath(DEVICE) },
    { name: 'the class\'s prebuild', load: MAIN, rel: ownPrebuild, prebuilt: true },
    { name: 'the device module\'s prebuild', load: DEVICE, rel: ownDevicePrebuild, prebuilt: true },
  ];
  const cases = places.flatMap((place) => {
    const from = place.from || path.join(packagePath, place.rel);
    const beside = place.prebuilt ? { [manifest]: path.join(packagePath, manifest) } : {};
    return [{ ...place, from, beside, name: `${place.name}, intact` }, ...damages.filter((d) => place.prebuilt || !d.prebuiltOnly)
      .map((d) => ({ ...place, ...d, from, beside, name: `${place.name}, ${d.name}` }))];
  });
  await Promise.all(cases.map((c) => t.test(c.name, async () => {
    const bytes = fs.readFileSync(c.from);
    const natives = { ...c.beside, [c.rel]: c.damage ? await c.damage(bytes, c.from) : bytes };
    const dir = packageCopy(tmpdir(t), natives);
    const { code, signal, stderr, reports: [r] } = await runScenario('package/native-load.js', [dir, c.load], { env: { PULSE_SERVER: noServer } });
    assert.deepStrictEqual([code, signal], [0, null], stderr);
    if (!c.damage) return assert.deepStrictEqual(r, { file: c.rel, loaded: 'function', warnings: [] });
    assert.strictEqual(r.error && r.error.code, CODE, JSON.stringify(r));
    assert.match(r.error.message, cannotLoad(dir, c.rel, c.reason(bytes.length)));
    assert.match(r.error.message, rebuild);
  })));
});

// The install step and the build check every native file once and stamp
// the ones that pass: a load takes a stamped file as it is, and checks in full
// one that changed since, whatever kept its size or times. The manifest
// recording another sum shows which: a check would refuse the file for it.
test('a stamped native file loads without its checks; one changed since it was stamped is checked as ever', async (t) => {
  const other = linuxTargets().find((target) => target.abi !== modules);
  const contentsDiffer = 'its contents differ from the sha256 recorded in SHA256SUMS when it was made: the file is damaged ' +
    '\\(installing velora again restores it\\)';
  const truncated = (size) => `it is ${size} bytes long, but its loadable segment \\d+ ends at byte \\d+: the file is truncated or damaged`;
  const falseManifest = (dir) => fs.writeFileSync(path.join(dir, manifest), `${'0'.repeat(64)}  ${path.basename(ownDevicePrebuild)}\n`);
  const editStamp = (dir, edit) => {
    const file = path.join(dir, path.dirname(ownDevicePrebuild), STAMP);
    fs.writeFileSync(file, edit(fs.readFileSync(file, 'utf8')));
  };
  // The times npm gives every file it unpacks, which a rewrite can put back exactly.
  const NPM_TIME = new Date('1985-10-26T08:15:00Z');
  // Its code overwritten in place, with npm's times put back.
  const codeOverwritten = async (file) => {
    const at = await sectionOffset(file, '.text');
    const fd = fs.openSync(file, 'r+');
    fs.writeSync(fd, Buffer.alloc(64, 0xcc), 0, 64, at);
    fs.closeSync(fd);
    fs.utimesSync(file, NPM_TIME, NPM_TIME);
  };
  const device = { rel: ownDevicePrebuild, load: DEVICE, natives: { [ownDevicePrebuild]: path.join(packagePath, ownDevicePrebuild),
    [manifest]: path.join(packagePath, manifest) } };
  const cases = [
    { name: 'a prebuild, stamped', ...device, after: falseManifest },
    { name: 'a prebuild, not stamped', ...device, stamped: false, after: falseManifest, reason: () => contentsDiffer },
    { name: 'a prebuild, stamped, then cut in half in place', ...device, after: (dir, file) => fs.truncateSync(file, fs.statSync(file).size >> 1),
      reason: (size) => truncated(size >> 1) },
    { name: 'a prebuild, stamped, then its code overwritten in place and its times put back', ...device,
      after: (dir, file) => codeOverwritten(file), reason: () => contentsDiffer },
    { name: 'a prebuild, stamped, then replaced by one of its size and times with its code overwritten', ...device,
      after: async (dir, file) => {
        const copy = `${file}.new`;
        fs.copyFileSync(file, copy);
        await codeOverwritten(copy);
        fs.renameSync(copy, file);
      }, reason: () => contentsDiffer },
    { name: 'a prebuild, stamped by other checks', ...device, after: (dir) => {
      falseManifest(dir);
      editStamp(dir, (text) => text.replace(`"checks":${CHECKS}`, `"checks":${CHECKS + 1}`));
    }, reason: () => contentsDiffer },
    { name: 'a prebuild, stamped for another architecture', ...device, after: (dir) => {
      falseManifest(dir);
      editStamp(dir, (text) => text.replace(`"arch":"${process.arch}"`, '"arch":"arm64"'));
    }, reason: () => contentsDiffer },
    { name: 'a prebuild, its stamp cut short', ...device, after: (dir) => {
      falseManifest(dir);
      editStamp(dir, (text) => text.slice(0, text.length >> 1));
    }, reason: () => contentsDiffer },
    { name: 'the class\'s build, stamped', rel: 'build/Release/velora.node', load: MAIN,
      natives: { 'build/Release/velora.node': modulePath(MAIN) } },
    // Stamped whatever module version it names, and refused for it here.
    { name: 'a build for another module version, stamped', rel: 'build/Release/velora.node', load: MAIN,
      natives: { 'build/Release/velora.node': other.file }, reason: () => `it was built for module version ${other.abi}` },
    { name: 'the class\'s build cut in half, stamped', rel: 'build/Release/velora.node', load: MAIN,
      natives: { 'build/Release/velora.node': fs.readFileSync(modulePath(MAIN)).subarray(0, fs.statSync(modulePath(MAIN)).size >> 1) },
      unfit: true, reason: truncated },
  ];
  await Promise.all(cases.map((c) => t.test(c.name, async () => {
    const dir = packageCopy(tmpdir(t), c.natives);
    const file = path.join(dir, c.rel);
    const size = fs.statSync(file).size;
    fs.utimesSync(file, NPM_TIME, NPM_TIME);
    if (c.stamped !== false) {
      const failed = stamp(path.dirname(file), { prebuilt: c.rel.startsWith('prebuilds/') });
      if (c.unfit) assert.match(failed[path.basename(file)], new RegExp(`^${c.reason(size)}$`));
      else assert.deepStrictEqual(failed, {});
    }
    if (c.after) await c.after(dir, file);
    const { code, signal, stderr, reports: [r] } = await runScenario('package/native-load.js', [dir, c.load], { env: { PULSE_SERVER: noServer } });
    assert.deepStrictEqual([code, signal], [0, null], stderr);
    if (!c.reason) return assert.deepStrictEqual(r, { file: c.rel, loaded: 'function', warnings: [] });
    assert.strictEqual(r.error && r.error.code, CODE, JSON.stringify(r));
    assert.match(r.error.message, cannotLoad(dir, c.rel, `${c.reason(size)}\\.`));
  })));
});

// The install step keeps the prebuilt pair only if the loader would take it,
// and stamps the prebuilt files its checks pass; a stand-in for
// scripts/build/build.js notes the build from source.
test('the install step builds from source when a prebuilt binary is damaged, and says why', async (t) => {
  const prebuilt = (rel) => fs.readFileSync(path.join(packagePath, rel));
  const codeOverwritten = async (rel) => {
    const at = await sectionOffset(path.join(packagePath, rel), '.text');
    return patched(prebuilt(rel), (copy) => copy.fill(0xcc, at, at + 64));
  };
  const [main, device] = [ownPrebuild, ownDevicePrebuild].map((rel) => path.basename(rel));
  const unloadable = (rel, why) => `velora: building from source: the prebuilt ${rel} does not load (${why})\nbuilt from source\n`;
  const cases = [
    { name: 'both intact', natives: {}, stamped: [main, device],
      output: () => `velora: using the prebuilt ${ownPrebuild} and ${ownDevicePrebuild}\n` },
    { name: 'the class\'s cut short', natives: { [ownPrebuild]: prebuilt(ownPrebuild).subarray(0, 1000) }, stamped: [device],
      output: (dir) => new RegExp(`^${esc(unloadable(ownPrebuild, `Error: velora: cannot load ${dir}/${ownPrebuild} into ${here}: ` +
        'it is 1000 bytes long, but its loadable segment 0 ends at byte <n>: the file is truncated or damaged.')).replace('<n>', '\\d+')}$`) },
    { name: 'the device module\'s code overwritten', natives: { [ownDevicePrebuild]: await codeOverwritten(ownDevicePrebuild) },
      stamped: [main],
      output: (dir) => unloadable(ownDevicePrebuild, `Error: velora: cannot load ${dir}/${ownDevicePrebuild} into ${here}: its contents ` +
        'differ from the sha256 recorded in SHA256SUMS when it was made: the file is damaged (installing velora again restores it).') },
    // Unrecorded, the damage passes the loader's checks: the probe's crash is named.
    { name: 'the class\'s code overwritten, and a manifest that lists nothing', natives: { [ownPrebuild]: await codeOverwritten(ownPrebuild),
      [manifest]: Buffer.alloc(0) }, stamped: [main, device], output: () => unloadable(ownPrebuild, 'killed by SIGTRAP') },
    // A Node line with no class prebuild, and no compiler: the device module still serves.
    { name: 'no class prebuild for this Node, and a build that fails', without: ownPrebuild, buildFails: true, stamped: [device],
      output: () => `velora: building from source: no prebuilt binary for Node ${process.version} (module version ${modules}) ` +
        `on linux-x64\nbuild failed\nvelora: the build failed; using the prebuilt ${ownDevicePrebuild}. Streams, listDevices and ` +
        'defaultFormat work; Velora throws ERR_VELORA_NATIVE_MODULE until the class is built for this Node.\n' },
    { name: 'the device module\'s cut short, and a build that fails', natives: { [ownDevicePrebuild]: prebuilt(ownDevicePrebuild)
      .subarray(0, 1000) }, buildFails: true, code: 1, stamped: [main], output: () => new RegExp(`^velora: building from source: the prebuilt ` +
        `${esc(ownDevicePrebuild)} does not load \\(.*\\)\\nbuild failed\\n$`) },
  ];
  await Promise.all(cases.map((c) => t.test(c.name, async () => {
    const natives = { [ownPrebuild]: path.join(packagePath, ownPrebuild), [ownDevicePrebuild]: path.join(packagePath, ownDevicePrebuild),
      [manifest]: path.join(packagePath, manifest), ...c.natives };
    delete natives[c.without];
    const dir = packageCopy(tmpdir(t), natives);
    fs.mkdirSync(path.join(dir, 'scripts', 'build'), { recursive: true });
    fs.copyFileSync(path.join(packagePath, 'scripts', 'build', 'install.js'), path.join(dir, 'scripts', 'build', 'install.js'));
    fs.writeFileSync(path.join(dir, 'scripts', 'build', 'build.js'), c.buildFails ? 'console.log(\'build failed\');\nprocess.exit(1);\n'
      : 'console.log(\'built from source\');\n');
    const installed = await run(process.execPath, [path.join(dir, 'scripts', 'build', 'install.js')], { cwd: dir });
    assert.strictEqual(installed.code, c.code || 0, installed.stderr);
    const want = c.output(dir);
    if (want instanceof RegExp) assert.match(installed.stdout, want);
    else assert.strictEqual(installed.stdout, want);
    const { files } = JSON.parse(fs.readFileSync(path.join(dir, path.dirname(ownPrebuild), STAMP), 'utf8'));
    assert.deepStrictEqual(Object.keys(files).sort(), c.stamped.sort());
  })));
});

// A program on PATH, or null.
const onPath = (name) => {
  const found = require('node:child_process').spawnSync('sh', ['-c', `command -v ${name}`], { encoding: 'utf8' });
  return found.status === 0 ? found.stdout.trim() : null;
};

// Bun runs for real where a `bun` is found (npm's bun package has one); Deno
// is only simulated, by the markers it sets, in Node with a preload.
test('under Bun or Deno the class is not loaded, the error says why a rebuild does not help, and the device module loads',
  async (t) => {
    const bun = process.env.VELORA_TEST_BUN || onPath('bun');
    const bunVersion = bun && (await run(bun, ['--version'])).stdout.trim();
    const dir = tmpdir(t);
    const runtimes = [
      { name: 'Bun, simulated', marker: 'process.versions.bun = \'1.5.0\'; globalThis.Bun = {};', runtime: 'Bun 1.5.0' },
      { name: 'Deno, by its global', marker: 'globalThis.Deno = { version: { deno: \'2.1.4\' } };', runtime: 'Deno 2.1.4' },
      { name: 'Deno, by process.versions', marker: 'process.versions.deno = \'2.1.4\';', runtime: 'Deno 2.1.4' },
      { name: 'Bun itself', node: bun, runtime: `Bun ${bunVersion}`, skip: bun ? false : 'no bun on PATH nor in VELORA_TEST_BUN' },
    ];
    const why = { Bun: 'Bun has only part of that API and ends the process at the first function it lacks',
      Deno: 'Deno loads Node-API addons only' };
    for (const [i, r] of runtimes.entries()) if (r.marker) fs.writeFileSync((r.preload = path.join(dir, `marker-${i}.js`)), r.marker);
    const cases = runtimes.flatMap((r) => [MAIN, DEVICE].map((load) => ({ ...r, load, name: `${r.name}, ${load}` })));
    await Promise.all(cases.map((c) => t.test(c.name, { skip: c.skip }, async () => {
      const env = { PULSE_SERVER: noServer, PREBUILDS_ONLY: '1', ...(c.preload ? { NODE_OPTIONS: `--require ${c.preload}` } : {}) };
      const { code, signal, stderr, reports: [r] } = await runScenario('package/native-load.js', [packagePath, c.load], { node: c.node, env });
      assert.deepStrictEqual([code, signal], [0, null], stderr);
      if (c.load === DEVICE) {
        assert.deepStrictEqual([r.error, r.loaded], [undefined, 'function'], JSON.stringify(r));
        return;
      }
      assert.strictEqual(r.error && r.error.code, CODE, JSON.stringify(r));
      const runtime = c.runtime.split(' ')[0];
      assert.strictEqual(r.error.message, `velora: ${c.runtime} cannot load the Velora class's native file. It is built ` +
        `against V8's and Node's own C++ API (through NAN), not Node-API; ${why[runtime]}. A rebuild does not help: no build ` +
        `of it loads in ${runtime}. Streams, listDevices and defaultFormat work there; run the class with Node.js 18 or ` +
        'later, or in Electron.');
    })));
  });

// Root reads what it likes: the child runs as nobody where the tests run as root.
const unprivileged = process.getuid() !== 0 ? [] : onPath('setpriv') && ['--reuid=65534', '--regid=65534', '--clear-groups'];

test('a folder or file the user may not read is named in the error, or in a warning when a prebuild loads instead',
  { skip: unprivileged ? false : 'running as root without setpriv to drop to an unprivileged user' }, async (t) => {
    const build = 'build/Release/velora.node';
    const passedOver = (dir) => `Could not look into ${dir}/build/Release: permission denied.`;
    const cases = [
      { name: 'a build folder it may not read, and nothing else', natives: { [build]: modulePath() }, locked: 'build/Release',
        error: (dir) => new RegExp(`${noneFits(dir).source}\\n${esc(passedOver(dir))}\\n`) },
      { name: 'a build folder it may not read, and a prebuild', natives: { [build]: modulePath(), [ownPrebuild]: path.join(packagePath, ownPrebuild),
        [manifest]: path.join(packagePath, manifest) }, locked: 'build/Release',
      file: ownPrebuild, warning: (dir) => ({ code: 'VELORA_BUILD_UNSEEN',
        message: `velora: ${passedOver(dir)} A build there, if any, was passed over for ${ownPrebuild}.` }) },
      { name: 'a build it may not read', natives: { [build]: modulePath() }, locked: build,
        error: (dir) => cannotLoad(dir, build, 'it cannot be read \\(permission denied\\)\\.') },
      { name: 'a prebuilds folder it may not read', natives: { [ownPrebuild]: path.join(packagePath, ownPrebuild) }, locked: 'prebuilds/linux-x64',
        error: (dir) => new RegExp(`${noneFits(dir).source}\\nCould not look into ${esc(dir)}/prebuilds/linux-x64: permission denied\\.\\n`) },
    ];
    await Promise.all(cases.map((c) => t.test(c.name, async () => {
      const dir = packageCopy(tmpdir(t), c.natives);
      fs.chmodSync(dir, 0o755);
      fs.chmodSync(path.join(dir, c.locked), 0);
      try {
        const scenario = [path.join(__dirname, 'scenarios', 'package', 'native-load.js'), dir, MAIN];
        const { code, signal, stderr, reports: [r] } = await runChild(unprivileged.length ? [...unprivileged, process.execPath, ...scenario] : scenario,
          { node: unprivileged.length ? 'setpriv' : process.execPath, env: { ...process.env, PULSE_SERVER: noServer } });
        assert.deepStrictEqual([code, signal], [0, null], stderr);
        if (c.file) return assert.deepStrictEqual(r, { file: c.file, loaded: 'function', warnings: [c.warning(dir)] });
        assert.strictEqual(r.error && r.error.code, CODE, JSON.stringify(r));
        assert.match(r.error.message, c.error(dir));
        assert.match(r.error.message, rebuild);
      } finally {
        fs.chmodSync(path.join(dir, c.locked), 0o755);
      }
    })));
  });

test('a Windows binary is checked for what Windows needs of it', async (t) => {
  const dll = windowsDll();
  const ia32 = filesOf(windowsTargets(linuxTargets())).find((file) => file.includes('win32-ia32'));
  const bytes = fs.readFileSync(dll);
  const peAt = bytes.readUInt32LE(0x3c);
  const dir = tmpdir(t);
  const cases = [
    { name: 'an intact x64 DLL', file: dll, arch: 'x64', reason: null },
    { name: 'an intact ia32 DLL', file: ia32, arch: 'ia32', reason: null },
    { name: 'an x64 DLL in a 32-bit process', file: dll, arch: 'ia32', reason: /^it is built for x64, and this process is ia32$/ },
    { name: 'a DLL cut in half', bytes: bytes.subarray(0, bytes.length >> 1), arch: 'x64',
      reason: new RegExp(`^it is ${bytes.length >> 1} bytes long, but its section \\d+ ends at byte \\d+: the file is truncated or damaged$`) },
    { name: 'a DLL without its PE signature', bytes: patched(bytes, (copy) => copy.write('XX', peAt)), arch: 'x64',
      reason: /^it is no DLL: the PE signature is missing$/ },
    { name: 'a Linux binary', file: modulePath(), arch: 'x64', reason: /^it is no DLL: it is an ELF file$/ },
  ];
  for (const c of cases) {
    const file = c.file || path.join(dir, `${c.name}.node`);
    if (c.bytes) fs.writeFileSync(file, c.bytes);
    const reason = checkFile(file, { platform: 'win32', arch: c.arch });
    if (c.reason) assert.match(String(reason), c.reason, c.name);
    else assert.strictEqual(reason, null, c.name);
  }
});

test('each platform\'s SHA256SUMS lists its prebuilt binaries as sha256sum finds them', async () => {
  const files = filesOf([...linuxTargets(), ...windowsTargets(linuxTargets())]);
  for (const folder of new Set(files.map((file) => path.dirname(file)))) {
    const checked = await run('sha256sum', ['--check', '--strict', 'SHA256SUMS'], { cwd: folder });
    assert.strictEqual(checked.code, 0, checked.stdout + checked.stderr);
    const listed = [...checked.stdout.matchAll(/^(.+): OK$/gm)].map((m) => m[1]).sort();
    assert.deepStrictEqual(listed, files.filter((file) => path.dirname(file) === folder).map((file) => path.basename(file)).sort());
  }
});

// The oldest C and C++ runtimes the README promises the prebuilt binaries to.
const RUNTIME_LIMITS = { GLIBC: '2.34', GLIBCXX: '3.4.29' };
const newer = (a, b) => {
  const [x, y] = [a, b].map((v) => v.split('.').map(Number));
  for (let i = 0; i < Math.max(x.length, y.length); i++) if ((x[i] || 0) !== (y[i] || 0)) return (x[i] || 0) > (y[i] || 0);
  return false;
};

// The device module is Node-API's alone: its two entries, no function of V8's,
// Node's or libuv's own, and no external buffer, which V8's memory cage
// (Electron's) refuses.
const NAPI_ENTRIES = ['napi_register_module_v1', 'node_api_module_get_api_version_v1'];
const NOT_NAPI = /^(_ZN(2v8|4node)|uv_|napi_create_external|node_api_create_external)/;

test('the Linux binaries export only their registration, need no newer runtime than promised, and do not link libpulse', async () => {
  const natives = [[MAIN, modulePath()], [DEVICE, modulePath(DEVICE)],
    ...[...new Set(linuxTargets().flatMap((target) => [target.file, target.deviceFile]))]
      .map((file) => [path.basename(file).startsWith(`${DEVICE}.`) ? DEVICE : MAIN, file])];
  for (const [name, file] of natives) {
    const symbols = await run('nm', ['-D', '--defined-only', '--format=just-symbols', file]);
    assert.strictEqual(symbols.code, 0, symbols.stderr);
    const exported = symbols.stdout.split('\n').filter(Boolean);
    if (name === MAIN) assert.deepStrictEqual(exported.filter((symbol) => !/^node_register_module_v\d+$/.test(symbol)), [], file);
    else {
      assert.deepStrictEqual(exported.sort(), NAPI_ENTRIES, file);
      const undefinedSymbols = await run('nm', ['-D', '--undefined-only', '--format=just-symbols', file]);
      const imported = undefinedSymbols.stdout.split('\n').filter(Boolean);
      assert.ok(imported.includes('napi_create_buffer'), `${file}: ${imported}`);
      assert.deepStrictEqual(imported.filter((symbol) => NOT_NAPI.test(symbol)), [], file);
    }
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

// On Windows the device module takes Node-API's functions from the executable
// that hosts it (node.exe, or Electron's through the delay-load hook): those
// alone, and no external buffer among them.
test('the Windows device files import only Node-API from the host executable, and no external buffer', async () => {
  const readobj = onPath('llvm-readobj') || '/usr/lib/llvm-14/bin/llvm-readobj';
  const files = [...new Set(windowsTargets(linuxTargets()).map((target) => target.deviceFile))];
  assert.deepStrictEqual(files.map((file) => path.basename(path.dirname(file))).sort(), ['win32-ia32', 'win32-x64']);
  for (const file of files) {
    const { code, stdout, stderr } = await run(readobj, ['--coff-imports', file]);
    assert.strictEqual(code, 0, stderr);
    const tables = [...stdout.matchAll(/^(Import|DelayImport) \{\n {2}Name: (\S+)\n([\s\S]*?)^\}/gm)]
      .map(([, kind, dll, body]) => ({ kind, dll, symbols: [...body.matchAll(/Symbol: (\S+)/g)].map((m) => m[1]) }));
    const host = tables.filter((table) => table.dll === 'node.exe');
    assert.deepStrictEqual(host.map((table) => table.kind), ['DelayImport'], file);
    assert.ok(host[0].symbols.includes('napi_create_buffer'), `${file}: ${host[0].symbols}`);
    assert.deepStrictEqual(host[0].symbols.filter((symbol) => !/^(napi|node_api)_/.test(symbol) || NOT_NAPI.test(symbol)), [], file);
  }
});

// node:os names it, but is not loaded for it.
test('the loader binds every symbol at load, with node:os\'s RTLD_NOW', () => {
  assert.strictEqual(RTLD_NOW, require('node:os').constants.dlopen.RTLD_NOW);
});

test('worker threads load the package after the main thread has', async () => {
  const { reports } = await runScenario('workers/worker-load.js', [packagePath], { env: { PULSE_SERVER: noServer } });
  const loaded = { Velora: 'function' };
  assert.deepStrictEqual(reports, [{ main: loaded, workers: [loaded, loaded] }]);
});
