#!/usr/bin/env node
// Makes every prebuilt binary the package ships, in node-gyp-build's layout
// (lib/binding.js names them), the class and the device module:
//   prebuilds/linux-x64/node.abi<module version>.glibc.node   one per Node line
//   prebuilds/linux-x64/velora_device.napi<N>.glibc.node      one for every line
//   prebuilds/win32-<arch>/node.abi<module version>.node       from the Windows build
//   prebuilds/win32-<arch>/velora_device.napi<N>.node
// Each Linux one is built from a copy of the sources by a line's own Node
// and headers (scripts/build/node-lines.js), as a user of that Node would build it,
// then loaded by that Node; the device module by the oldest line, and loaded
// by every line. The Windows ones are cross-built for each Windows
// Node the registry has (scripts/build/windows/build.sh) and proven under Wine by
// scripts/test/wine-test.sh. Each platform's folder gets a SHA256SUMS of its
// binaries, which the loader checks before it loads one: a damaged file
// could otherwise crash the process that loads it.
//   node scripts/build/prebuild.js [--linux-only] [--check]
// --check only verifies that every expected binary is there, as recorded.
'use strict';
const { execFileSync, spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { LINUX_X64, WINDOWS, nodePrefix } = require('./node-lines');
const { prebuildName, MAIN, DEVICE, DEVICE_NAPI } = require('../../lib/binding');
const { readManifest, sha256, MANIFEST } = require('../../lib/native-file');

const ROOT = path.resolve(__dirname, '..', '..');
const PREBUILDS = path.join(ROOT, 'prebuilds');
const WINDOWS_BUILD = path.join(ROOT, 'scripts', 'build', 'windows', 'build.sh');
// What a build from source needs of the package; the rest is linked.
// build.js stamps what it built with the loader's checks, in lib/.
const BUILD_INPUTS = ['binding.gyp', 'src', 'lib', path.join('scripts', 'build', 'build.js')];

const log = (message) => console.log(`prebuild: ${message}`);

function moduleVersion(prefix) {
  return execFileSync(path.join(prefix, 'bin', 'node'), ['-p', 'process.versions.modules'], { encoding: 'utf8' }).trim();
}

// The Linux lines, with the Node that builds each and where its binaries go.
// Every line loads the one device module, which the first (oldest) builds.
function linuxTargets() {
  const deviceFile = path.join(PREBUILDS, 'linux-x64', prebuildName(DEVICE, DEVICE_NAPI, 'glibc'));
  return Object.entries(LINUX_X64).map(([line, version], i) => {
    const prefix = nodePrefix(version);
    const abi = moduleVersion(prefix);
    const file = path.join(PREBUILDS, 'linux-x64', prebuildName(MAIN, abi, 'glibc'));
    return { line, version, prefix, abi, file, deviceFile, buildsDevice: i === 0 };
  });
}

// A module version belongs to a Node major line, whatever the platform. The
// oldest Node of each architecture builds its device module.
function windowsTargets(linux) {
  const abiOf = Object.fromEntries(linux.map((t) => [t.line, t.abi]));
  return Object.entries(WINDOWS).flatMap(([arch, lines]) => Object.entries(lines).map(([line, version], i) => {
    const dir = path.join(PREBUILDS, `win32-${arch}`);
    return { arch, line, version, file: path.join(dir, prebuildName(MAIN, abiOf[line])),
      deviceFile: path.join(dir, prebuildName(DEVICE, DEVICE_NAPI)), buildsDevice: i === 0 };
  }));
}

// The native files a target builds by their binding.gyp names, the class's first.
const natives = (target) => [[MAIN, target.file], ...(target.buildsDevice ? [[DEVICE, target.deviceFile]] : [])];
const filesOf = (targets) => [...new Set(targets.flatMap((target) => [target.file, target.deviceFile]))];
const sizes = (target) => natives(target).map(([, file]) => `${path.relative(ROOT, file)} ${fs.statSync(file).size} bytes`)
  .join(', ') + ` (Node ${target.version})`;

function buildLinux(target) {
  const work = fs.mkdtempSync(path.join(os.tmpdir(), 'velora-prebuild-'));
  try {
    for (const input of BUILD_INPUTS) fs.cpSync(path.join(ROOT, input), path.join(work, input), { recursive: true });
    fs.symlinkSync(path.join(ROOT, 'node_modules'), path.join(work, 'node_modules'));
    const bin = path.join(target.prefix, 'bin');
    const env = { ...process.env, PATH: `${bin}${path.delimiter}${process.env.PATH}` };
    for (const key of Object.keys(env)) if (/^npm_config_(target|runtime|dist_url|nodedir|arch)$/i.test(key)) delete env[key];
    const build = spawnSync(path.join(bin, 'node'), [path.join(work, 'scripts', 'build', 'build.js'), '--jobs', 'max'],
      { cwd: work, env, encoding: 'utf8' });
    if (build.status !== 0) throw new Error(`the build for Node ${target.version} failed:\n${build.stdout}${build.stderr}`);
    fs.mkdirSync(path.dirname(target.file), { recursive: true });
    for (const [name, file] of natives(target)) {
      fs.copyFileSync(path.join(work, 'build', 'Release', `${name}.node`), file);
      // Nothing is exported but the registration, so the symbol table is dead weight.
      execFileSync('strip', ['--strip-unneeded', file]);
    }
  } finally {
    fs.rmSync(work, { recursive: true, force: true });
  }
}

// The line's own Node must load its class and the device module, every
// symbol bound as the loader binds them, and find what they export.
function probeLinux(target) {
  const loadNow = 'const addon = { exports: {} }; ' +
    "process.dlopen(addon, process.argv[1], require('node:os').constants.dlopen.RTLD_NOW); typeof addon.exports[process.argv[2]]";
  for (const [file, probe] of [[target.file, 'Velora'], [target.deviceFile, 'query']]) {
    const kind = execFileSync(path.join(target.prefix, 'bin', 'node'), ['-p', loadNow, file, probe], { encoding: 'utf8' }).trim();
    if (kind !== 'function') throw new Error(`${file} loads into Node ${target.version} without its ${probe}`);
  }
}

// Written after each target, so that a run that fails later leaves no
// binary its folder's manifest does not match.
function writeManifest(dir) {
  const binaries = fs.readdirSync(dir).filter((file) => file.endsWith('.node')).sort();
  fs.writeFileSync(path.join(dir, MANIFEST), binaries.map((file) => `${sha256(path.join(dir, file))}  ${file}\n`).join(''));
}

// The binaries among `files` that differ from their folder's manifest or are not in it.
function unrecorded(files) {
  return files.filter((file) => readManifest(path.dirname(file))[path.basename(file)] !== sha256(file));
}

function main() {
  const args = process.argv.slice(2);
  const linux = linuxTargets();
  const windows = args.includes('--linux-only') ? [] : windowsTargets(linux);
  if (args.includes('--check')) {
    const files = filesOf([...linux, ...windows]);
    const missing = files.filter((f) => !fs.existsSync(f)).map((f) => path.relative(ROOT, f));
    if (missing.length) {
      console.error(`prebuild: missing ${missing.join(', ')}; run npm run prebuilds`);
      process.exit(1);
    }
    const stale = unrecorded(files).map((f) => path.relative(ROOT, f));
    if (stale.length) {
      console.error(`prebuild: ${stale.join(', ')} not as recorded in ${MANIFEST}; run npm run prebuilds`);
      process.exit(1);
    }
    log(`every prebuilt binary is present, as recorded in ${MANIFEST}`);
    return;
  }
  for (const target of linux) {
    const started = Date.now();
    buildLinux(target);
    writeManifest(path.dirname(target.file));
    log(`${sizes(target)}, ${((Date.now() - started) / 1000).toFixed(1)} s`);
  }
  for (const target of linux) probeLinux(target);
  if (linux.length) log(`${path.relative(ROOT, linux[0].deviceFile)} loads into Node ${linux.map((t) => t.version).join(', ')}`);
  for (const target of windows) {
    const started = Date.now();
    for (const [name, file] of natives(target))
      execFileSync('bash', [WINDOWS_BUILD, '--arch', target.arch, '--node', target.version, '--target', name,
        '--out', file], { stdio: ['ignore', 'ignore', 'inherit'] });
    writeManifest(path.dirname(target.file));
    log(`${sizes(target)}, ${((Date.now() - started) / 1000).toFixed(1)} s`);
  }
}

module.exports = { linuxTargets, windowsTargets, filesOf, PREBUILDS };

if (require.main === module) main();
