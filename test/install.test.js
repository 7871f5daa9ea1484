'use strict';
// The packed tarball installed into empty projects, as users install it: with
// no compiler reachable it takes its prebuilt binary, which every Node line
// loads; TypeScript programs, CommonJS and ESM, use it by name, and by name
// only its exports map's entries are reachable; it captures; and it builds
// from source when asked or for other headers.
const { test } = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const path = require('node:path');
const { runScenario, runChild, run, tmpdir, readWav, packagePath, noServer, needsServer } = require('./support');
const pattern = require('./fixtures/pattern');
const { LINUX_X64, nodePrefix } = require('../scripts/build/node-lines');
const { linuxTargets } = require('../scripts/build/prebuild');
const { prebuildName, DEVICE, DEVICE_NAPI, STAMP } = require('../lib/binding');

const tsc = path.join(packagePath, 'node_modules', '.bin', 'tsc');
const ownPrebuild = `prebuilds/linux-x64/node.abi${process.versions.modules}.glibc.node`;
const devicePrebuild = `prebuilds/linux-x64/${prebuildName(DEVICE, DEVICE_NAPI, 'glibc')}`;
const exportNames = ['APP_ENDED_CODE', 'APP_NOT_FOUND_CODE', 'BUSY_CODE', 'ENDED_CODE', 'GONE_CODE', 'NOT_FOUND_CODE',
  'QUERY_CODE', 'SERVER_FULL_CODE', 'SPEAKERS', 'UNSUPPORTED_CODE', 'Velora',
  'createCaptureStream', 'defaultFormat', 'defaultFormatSync', 'listApplications', 'listApplicationsSync', 'listDevices',
  'listDevicesSync', 'watchPlayback'];
const exportKinds = exportNames.map((n) => [n, /CODE/.test(n) ? 'string' : n === 'SPEAKERS' ? 'object' : 'function']);

async function pack(dir) {
  const missing = linuxTargets().filter((target) => !fs.existsSync(target.file));
  assert.deepStrictEqual(missing.map((target) => target.file), [], 'prebuilt binaries are missing: npm run prebuilds');
  const packed = await run('npm', ['pack', '--json', '--ignore-scripts', '--pack-destination', dir], { cwd: packagePath });
  assert.strictEqual(packed.code, 0, packed.stderr);
  return path.join(dir, JSON.parse(packed.stdout)[0].filename);
}

// An empty project in `dir` with the tarball installed; `env` for npm.
async function installInto(dir, tarball, { args = [], env = process.env } = {}) {
  fs.mkdirSync(dir);
  fs.writeFileSync(path.join(dir, 'package.json'), JSON.stringify({ name: 'app', private: true }));
  const install = await run('npm', ['install', tarball, '--no-audit', '--no-fund', '--prefer-offline', '--foreground-scripts', ...args],
    { cwd: dir, env, timeout: 240000 });
  assert.strictEqual(install.code, 0, install.stdout + install.stderr);
  return { installed: path.join(dir, 'node_modules', 'velora'), output: install.stdout + install.stderr };
}

// A PATH with Node, npm and a shell, where every compiler and build tool is a
// stand-in that only notes that it was called.
function pathWithoutCompilers(dir) {
  const bin = path.join(dir, 'bin');
  const calls = path.join(dir, 'compiler-calls');
  fs.mkdirSync(bin);
  fs.symlinkSync(process.execPath, path.join(bin, 'node'));
  const npm = fs.realpathSync(require('node:child_process').execFileSync('sh', ['-c', 'command -v npm'], { encoding: 'utf8' }).trim());
  fs.symlinkSync(npm, path.join(bin, 'npm'));
  fs.symlinkSync('/bin/sh', path.join(bin, 'sh'));
  for (const tool of ['cc', 'c++', 'gcc', 'g++', 'clang', 'clang++', 'make', 'python3', 'python', 'node-gyp']) {
    fs.writeFileSync(path.join(bin, tool), `#!/bin/sh\necho ${tool} >> '${calls}'\nexit 1\n`);
    fs.chmodSync(path.join(bin, tool), 0o755);
  }
  return { PATH: bin, calls };
}

test('installed where no compiler is reachable, the package uses its prebuilt binary', async (t) => {
  const dir = tmpdir(t, 'velora-install-');
  const tarball = await pack(dir);
  const { PATH, calls } = pathWithoutCompilers(dir);
  const app = path.join(dir, 'app');
  const { installed, output } = await installInto(app, tarball, { env: { ...process.env, PATH } });
  assert.ok(output.includes(`velora: using the prebuilt ${ownPrebuild} and ${devicePrebuild}\n`), output);
  assert.ok(!fs.existsSync(calls), `build tools were called: ${fs.existsSync(calls) && fs.readFileSync(calls, 'utf8')}`);
  assert.ok(!fs.existsSync(path.join(installed, 'build')), 'something was built');

  // What the install step checked, every prebuilt file of the platform, a load takes
  // unchecked: with the manifest recording other sums, the files load all the same.
  await t.test('the install step stamps every prebuilt file of the platform, and a load takes them unchecked', async () => {
    const dir = path.join(installed, path.dirname(ownPrebuild));
    const { files } = JSON.parse(fs.readFileSync(path.join(dir, STAMP), 'utf8'));
    const prebuilt = new Set(linuxTargets().flatMap((target) => [target.file, target.deviceFile]).map((file) => path.basename(file)));
    assert.deepStrictEqual(Object.keys(files).sort(), [...prebuilt].sort());
    const manifest = path.join(dir, 'SHA256SUMS');
    const recorded = fs.readFileSync(manifest, 'utf8');
    fs.writeFileSync(manifest, recorded.replace(/^[0-9a-f]{64}/gm, '0'.repeat(64)));
    try {
      const { reports: [r] } = await runScenario('package/package-exports.js', [installed], { env: { PULSE_SERVER: noServer } });
      assert.deepStrictEqual([r.file, r.device, r.value], [ownPrebuild, devicePrebuild, 7], JSON.stringify(r));
    } finally {
      fs.writeFileSync(manifest, recorded);
    }
  });

  await t.test('every Node line loads its own class prebuild and the one device module from the installed package', async () => {
    const lines = [['this Node', process.execPath], ...Object.entries(LINUX_X64).map(([line, version]) =>
      [`Node ${line}`, path.join(nodePrefix(version), 'bin', 'node')])];
    for (const [name, node] of lines) {
      const abi = (await run(node, ['-p', 'process.versions.modules'])).stdout.trim();
      const { reports: [r] } = await runScenario('package/package-exports.js', [installed], { node, env: { PULSE_SERVER: noServer } });
      assert.deepStrictEqual(r, { exports: exportKinds, file: `prebuilds/linux-x64/node.abi${abi}.glibc.node`,
        device: devicePrebuild, value: 7 }, name);
    }
  });

  await t.test('TypeScript programs, CommonJS and ESM, compile against it by name and run', async () => {
    const files = ['consumer.cts', 'consumer.mts'];
    for (const f of files) fs.copyFileSync(path.join(__dirname, 'fixtures', f), path.join(app, f));
    const { compilerOptions } = JSON.parse(fs.readFileSync(path.join(__dirname, 'fixtures', 'tsconfig.json'), 'utf8'));
    fs.writeFileSync(path.join(app, 'tsconfig.json'), JSON.stringify({ files, compilerOptions: { ...compilerOptions,
      noEmit: false, typeRoots: [path.join(packagePath, 'node_modules', '@types')] } }));
    const compiled = await run(tsc, ['-p', app]);
    assert.strictEqual(compiled.code, 0, compiled.stdout);
    const common = { value: 2, rate: 44100, codes: ['ERR_VELORA_CAPTURE_ENDED', 'ERR_VELORA_BUSY'], stream: 'function' };
    const programs = [['consumer.cjs', { kind: 'cjs', ...common }], ['consumer.mjs', { kind: 'esm', ...common, sameAsDefault: true }]];
    for (const [file, want] of programs) {
      const r = await runChild([path.join(app, file)], { env: { ...process.env, PULSE_SERVER: noServer } });
      assert.deepStrictEqual([r.code, r.reports], [0, [want]], file + r.stderr);
    }
  });

  await t.test('by name, ESM imports every export and the package.json, and no file of its own', async () => {
    const subpaths = ['velora/lib/binding', 'velora/lib/binding.js', 'velora/index.js', 'velora/examples/record.js'];
    const script = `
      import * as velora from 'velora';
      import { createRequire } from 'node:module';
      const require = createRequire(import.meta.url);
      const blocked = [];
      for (const sub of ${JSON.stringify(subpaths)}) {
        try { require(sub); } catch (err) { blocked.push([sub, 'require', err.code]); }
        await import(sub).catch((err) => blocked.push([sub, 'import', err.code]));
      }
      console.log(JSON.stringify({ names: Object.keys(velora).sort(), same: velora.default.createCaptureStream === velora.createCaptureStream,
        version: require('velora/package.json').version, blocked }));`;
    const r = await run(process.execPath, ['--input-type=module', '-e', script], { cwd: app, env: { ...process.env, PULSE_SERVER: noServer } });
    assert.strictEqual(r.code, 0, r.stderr);
    const { version } = JSON.parse(fs.readFileSync(path.join(packagePath, 'package.json'), 'utf8'));
    assert.deepStrictEqual(JSON.parse(r.stdout), { names: [...exportNames, 'default'].sort(), same: true, version,
      blocked: subpaths.flatMap((sub) => [[sub, 'require', 'ERR_PACKAGE_PATH_NOT_EXPORTED'], [sub, 'import', 'ERR_PACKAGE_PATH_NOT_EXPORTED']]) });
  });

  await t.test('the installed example records the played pattern sample-exact', needsServer, async () => {
    const wav = path.join(dir, 'out.wav');
    const player = pattern.playPattern({ seconds: 4 });
    const exited = new Promise((resolve) => player.on('exit', resolve));
    const rec = await run(process.execPath, [path.join(installed, 'examples', 'record.js'), '--seconds', '2', '--out', wav],
      { cwd: app, timeout: 30000 });
    player.kill();
    await exited;
    assert.strictEqual(rec.code, 0, rec.stdout + rec.stderr);
    assert.match(rec.stderr, /Wrote .*out\.wav: 96000 frames, 2\.00 s, 2 channels, 48000 Hz\./);
    assert.strictEqual(rec.stdout, '');
    const { data, length, ...header } = readWav(wav);
    assert.deepStrictEqual(header, {
      riff: 'RIFF', riffSize: length - 8, wave: 'WAVEfmt ', fmtSize: 16, tag: 1, channels: 2, rate: 48000,
      byteRate: 192000, align: 4, bits: 16, dataTag: 'data', dataSize: length - 44,
    });
    assert.strictEqual(header.dataSize, 2 * 48000 * 4);
    const frames = pattern.checkPattern(data, 2);
    assert.ok(frames > 48000, `only ${frames} frames of the played pattern`);
  });

  await t.test('npx velora record writes a WAV whose samples are the played pattern', needsServer, async () => {
    const wav = path.join(dir, 'cli.wav');
    const player = pattern.playPattern({ seconds: 4 });
    const exited = new Promise((resolve) => player.on('exit', resolve));
    const rec = await run('npx', ['--no-install', 'velora', 'record', wav, '--seconds', '2'], { cwd: app, timeout: 30000 });
    player.kill();
    await exited;
    assert.strictEqual(rec.code, 0, rec.stdout + rec.stderr);
    assert.strictEqual(rec.stdout, '', 'progress goes to stderr');
    const { data, length, ...header } = readWav(wav);
    assert.deepStrictEqual(header, {
      riff: 'RIFF', riffSize: length - 8, wave: 'WAVEfmt ', fmtSize: 16, tag: 1, channels: 2, rate: 48000,
      byteRate: 192000, align: 4, bits: 16, dataTag: 'data', dataSize: 2 * 48000 * 4,
    });
    // The pattern whole from its first frame on, as far as it was recorded.
    const { leadingSilence, patternFrames, error } = pattern.scanPattern(data, 2);
    assert.strictEqual(error, null);
    assert.strictEqual(leadingSilence + patternFrames, 2 * 48000);
    const devices = await run('npx', ['--no-install', 'velora', 'devices', '--json'], { cwd: app, timeout: 30000 });
    assert.strictEqual(devices.code, 0, devices.stderr);
    assert.deepStrictEqual(JSON.parse(devices.stdout).map((d) => [d.id, d.isDefault]), [['velora_sink', true]]);
  });

  // What an Electron rebuild does, with another Node's headers standing in
  // for Electron's: the build replaces the prebuild for that runtime only.
  await t.test('a rebuild for other headers builds from source, and the build then wins', async () => {
    const other = Object.entries(LINUX_X64).find(([line]) => line !== process.versions.node.split('.')[0]);
    const prefix = nodePrefix(other[1]);
    const rebuilt = await run('npm', ['rebuild', 'velora', '--foreground-scripts', `--target=${other[1]}`, `--nodedir=${prefix}`],
      { cwd: app, timeout: 240000 });
    assert.strictEqual(rebuilt.code, 0, rebuilt.stdout + rebuilt.stderr);
    assert.match(rebuilt.stdout, new RegExp(`velora: building from source: for version ${other[1].replace(/\./g, '\\.')}\\n`));
    const theirs = await runScenario('package/package-exports.js', [installed],
      { node: path.join(prefix, 'bin', 'node'), env: { PULSE_SERVER: noServer } });
    assert.deepStrictEqual(theirs.reports, [{ exports: exportKinds, file: 'build/Release/velora.node',
      device: 'build/Release/velora_device.node', value: 7 }]);
    const ours = await runScenario('package/package-exports.js', [installed], { env: { PULSE_SERVER: noServer } });
    assert.strictEqual(ours.reports[0].error.code, 'ERR_VELORA_NATIVE_MODULE');
  });
});

// The documented way to ask, which npm passes on without a word: it warns
// that it will drop --build-from-source and npm_config_build_from_source.
test('VELORA_BUILD_FROM_SOURCE=1 npm install compiles with npm\'s own node-gyp, and the build is what loads', async (t) => {
  const dir = tmpdir(t, 'velora-install-');
  const { installed, output } = await installInto(path.join(dir, 'app'), await pack(dir),
    { env: { ...process.env, VELORA_BUILD_FROM_SOURCE: '1' } });
  assert.match(output, /velora: building from source: asked for\n/);
  assert.doesNotMatch(output, /Unknown (cli|env) config/);
  assert.match(output, /gyp info ok/);
  // node-gyp is a dev dependency only: the build took npm's own.
  assert.ok(!fs.existsSync(path.join(dir, 'app', 'node_modules', 'node-gyp')));
  const { reports } = await runScenario('package/package-exports.js', [installed], { env: { PULSE_SERVER: noServer } });
  assert.deepStrictEqual([reports[0].file, reports[0].device], ['build/Release/velora.node', 'build/Release/velora_device.node']);
  // The build stamped as it was checked, once.
  const { files } = JSON.parse(fs.readFileSync(path.join(installed, 'build', 'Release', STAMP), 'utf8'));
  assert.deepStrictEqual(Object.keys(files).sort(), ['velora.node', 'velora_device.node']);
});
