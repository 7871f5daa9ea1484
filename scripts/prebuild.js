#!/usr/bin/env node
// Makes every prebuilt binary the package ships, in node-gyp-build's layout:
//   prebuilds/linux-x64/node.abi<module version>.glibc.node   one per Node line
//   prebuilds/win32-<arch>/node.abi<module version>.node       from the Windows build
// Each Linux one is built from a copy of the sources by that line's own Node
// and headers (scripts/node-lines.js), as a user of that Node would build it,
// then loaded by that Node. The Windows ones are cross-built for each Windows
// Node the registry has (scripts/windows/build.sh) and proven under Wine by
// scripts/wine-test.sh.
//   node scripts/prebuild.js [--linux-only] [--check]
// --check only verifies that every expected binary is there.
'use strict';
const { execFileSync, spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { LINUX_X64, WINDOWS, nodePrefix } = require('./node-lines');

const ROOT = path.resolve(__dirname, '..');
const PREBUILDS = path.join(ROOT, 'prebuilds');
const WINDOWS_BUILD = path.join(ROOT, 'scripts', 'windows', 'build.sh');
// What a build from source needs of the package; the rest is linked.
const BUILD_INPUTS = ['binding.gyp', 'src', path.join('scripts', 'build.js')];

const log = (message) => console.log(`prebuild: ${message}`);

function moduleVersion(prefix) {
  return execFileSync(path.join(prefix, 'bin', 'node'), ['-p', 'process.versions.modules'], { encoding: 'utf8' }).trim();
}

// The Linux lines, with the Node that builds each and where its binary goes.
function linuxTargets() {
  return Object.entries(LINUX_X64).map(([line, version]) => {
    const prefix = nodePrefix(version);
    const abi = moduleVersion(prefix);
    return { line, version, prefix, abi, file: path.join(PREBUILDS, 'linux-x64', `node.abi${abi}.glibc.node`) };
  });
}

// A module version belongs to a Node major line, whatever the platform.
function windowsTargets(linux) {
  const abiOf = Object.fromEntries(linux.map((t) => [t.line, t.abi]));
  return Object.entries(WINDOWS).flatMap(([arch, lines]) => Object.entries(lines).map(([line, version]) =>
    ({ arch, line, version, file: path.join(PREBUILDS, `win32-${arch}`, `node.abi${abiOf[line]}.node`) })));
}

function buildLinux(target) {
  const work = fs.mkdtempSync(path.join(os.tmpdir(), 'velora-prebuild-'));
  try {
    for (const input of BUILD_INPUTS) fs.cpSync(path.join(ROOT, input), path.join(work, input), { recursive: true });
    fs.symlinkSync(path.join(ROOT, 'node_modules'), path.join(work, 'node_modules'));
    const bin = path.join(target.prefix, 'bin');
    const env = { ...process.env, PATH: `${bin}${path.delimiter}${process.env.PATH}` };
    for (const key of Object.keys(env)) if (/^npm_config_(target|runtime|dist_url|nodedir|arch)$/i.test(key)) delete env[key];
    const build = spawnSync(path.join(bin, 'node'), [path.join(work, 'scripts', 'build.js'), '--jobs', 'max'],
      { cwd: work, env, encoding: 'utf8' });
    if (build.status !== 0) throw new Error(`the build for Node ${target.version} failed:\n${build.stdout}${build.stderr}`);
    fs.mkdirSync(path.dirname(target.file), { recursive: true });
    fs.copyFileSync(path.join(work, 'build', 'Release', 'velora.node'), target.file);
    // Nothing is exported but the registration, so the symbol table is dead weight.
    execFileSync('strip', ['--strip-unneeded', target.file]);
  } finally {
    fs.rmSync(work, { recursive: true, force: true });
  }
  // The line's own Node must load it and find the class.
  const kind = execFileSync(path.join(target.prefix, 'bin', 'node'), ['-p', 'typeof require(process.argv[1]).Velora', target.file],
    { encoding: 'utf8' }).trim();
  if (kind !== 'function') throw new Error(`${target.file} loads into Node ${target.version} without its class`);
}

function main() {
  const args = process.argv.slice(2);
  const linux = linuxTargets();
  const windows = args.includes('--linux-only') ? [] : windowsTargets(linux);
  if (args.includes('--check')) {
    const missing = [...linux, ...windows].filter((t) => !fs.existsSync(t.file)).map((t) => path.relative(ROOT, t.file));
    if (missing.length) {
      console.error(`prebuild: missing ${missing.join(', ')}; run npm run prebuilds`);
      process.exit(1);
    }
    log('every prebuilt binary is present');
    return;
  }
  for (const target of linux) {
    const started = Date.now();
    buildLinux(target);
    log(`${path.relative(ROOT, target.file)} (Node ${target.version}): ${fs.statSync(target.file).size} bytes, ` +
      `${((Date.now() - started) / 1000).toFixed(1)} s`);
  }
  for (const target of windows) {
    const started = Date.now();
    execFileSync('bash', [WINDOWS_BUILD, '--arch', target.arch, '--node', target.version, '--out', target.file],
      { stdio: ['ignore', 'ignore', 'inherit'] });
    log(`${path.relative(ROOT, target.file)} (Node ${target.version}): ${fs.statSync(target.file).size} bytes, ` +
      `${((Date.now() - started) / 1000).toFixed(1)} s`);
  }
}

module.exports = { linuxTargets, windowsTargets, PREBUILDS };

if (require.main === module) main();
