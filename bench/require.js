#!/usr/bin/env node
// What `require('velora')` costs a program, against a plain require() of
// the two native files it takes: each side timed in a fresh Node process
// around its statements alone (Node's own start-up left out), the sides
// interleaved round by round, medians. Sides, for each package named (this
// one by default; others, such as a clone of an earlier commit, beside it):
//   plain load          require() of the class's file and the device module's
//   require             require('velora')
//   require + binaries  require('velora'), then Velora read and the device
//                       module loaded through the package, as a first use does
// With prebuilt binaries (npm run prebuilds) each package is measured twice:
// with its build (build/Release) and with PREBUILDS_ONLY=1. Each as its
// folder holds it: the loader takes a file its install step (npm install,
// node scripts/build/install.js) or node scripts/build/build.js checked and stamped
// without checking it again. --unstamped adds, for each, a copy of the
// package's JavaScript and of the files it takes, as an install without its
// scripts leaves them.
//   node bench/require.js [ROUNDS] [--unstamped] [PACKAGE_DIR...]   (default 41 rounds)
'use strict';

// A child times one side; nothing is loaded before the clock starts.
if (process.argv[2] === '--child') {
  const [side, dir, classFile, deviceFile] = process.argv.slice(3);
  const started = process.hrtime.bigint();
  if (side === 'plain') {
    require(classFile);
    require(deviceFile);
  } else {
    const velora = require(dir);
    if (side === 'binaries') {
      if (typeof velora.Velora.prototype.startCapture !== 'function') throw new Error('the class did not load');
      require(`${dir}/lib/device`).native();
    }
  }
  const ms = Number(process.hrtime.bigint() - started) / 1e6;
  process.stdout.write(`${ms}\n`);
  return;
}

const { execFileSync, spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const args = process.argv.slice(2);
const rounds = /^\d+$/.test(args[0] || '') ? Number(args.shift()) : 41;
const unstamped = args[0] === '--unstamped' && Boolean(args.shift());
const packages = (args.length ? args : [path.resolve(__dirname, '..')]).map((dir) => path.resolve(dir));

const SIDES = [['plain', 'plain load'], ['require', 'require'], ['binaries', 'require + binaries']];

// The files the package in `dir` takes, in `env`, as its own loader finds them.
function filesOf(dir, env) {
  const script = 'const b = require(process.argv[1]); console.log(JSON.stringify([b.modulePath(b.MAIN), b.modulePath(b.DEVICE)]))';
  return JSON.parse(execFileSync(process.execPath, ['-e', script, path.join(dir, 'lib', 'binding.js')],
    { env, encoding: 'utf8' }));
}

// The folder's commit, where it is a clone's top.
function label(dir) {
  try {
    const top = execFileSync('git', ['-C', dir, 'rev-parse', '--show-toplevel'], { encoding: 'utf8', stdio: ['ignore', 'pipe', 'ignore'] });
    if (fs.realpathSync(top.trim()) !== fs.realpathSync(dir)) return path.basename(dir);
    const commit = execFileSync('git', ['-C', dir, 'log', '-1', '--format=%h'], { encoding: 'utf8' }).trim();
    const dirty = execFileSync('git', ['-C', dir, 'status', '--porcelain', '--untracked-files=no', '--', 'index.js', 'lib'],
      { encoding: 'utf8' }).trim();
    return `${path.basename(dir)} (${commit}${dirty ? ', changed' : ''})`;
  } catch {
    return path.basename(dir);
  }
}

const childArgs = (setup, side) => [__filename, '--child', side, setup.dir, setup.classFile, setup.deviceFile];

// The package's JavaScript and the native files it takes (with their
// manifest), copied into a temporary folder: no stamp there names them.
function unstampedCopy(dir, files) {
  const copy = fs.mkdtempSync(path.join(os.tmpdir(), 'velora-require-'));
  process.on('exit', () => fs.rmSync(copy, { recursive: true, force: true }));
  for (const part of ['package.json', 'index.js', 'lib']) fs.cpSync(path.join(dir, part), path.join(copy, part), { recursive: true });
  fs.symlinkSync(path.join(dir, 'node_modules'), path.join(copy, 'node_modules'));
  for (const file of [...files, path.join(path.dirname(files[0]), 'SHA256SUMS')]) {
    if (!fs.existsSync(file)) continue;
    fs.mkdirSync(path.dirname(path.join(copy, path.relative(dir, file))), { recursive: true });
    fs.copyFileSync(file, path.join(copy, path.relative(dir, file)));
  }
  return copy;
}

// Every package and mode that can be measured here, each with its sides.
function setups() {
  const list = [];
  for (const dir of packages) {
    const modes = [];
    if (fs.existsSync(path.join(dir, 'build', 'Release', 'velora.node'))) modes.push(['build', {}]);
    if (fs.existsSync(path.join(dir, 'prebuilds'))) modes.push(['prebuilt', { PREBUILDS_ONLY: '1' }]);
    if (!modes.length) throw new Error(`${dir}: nothing built (node scripts/build/build.js, npm run prebuilds)`);
    for (const [mode, extra] of modes) {
      const env = { ...process.env, ...extra };
      const files = filesOf(dir, env);
      const copies = [[dir, `${label(dir)}, ${mode}`], ...(unstamped ? [[unstampedCopy(dir, files), `${label(dir)}, ${mode}, unstamped`]] : [])];
      for (const [at, name] of copies) {
        const [classFile, deviceFile] = at === dir ? files : filesOf(at, env);
        const setup = { name, dir: at, env, classFile, deviceFile, times: { plain: [], require: [], binaries: [] } };
        // Once untimed, which also reads the files into the page cache: a
        // build for another Node is left out.
        const probe = spawnSync(process.execPath, childArgs(setup, 'binaries'), { env, encoding: 'utf8' });
        if (probe.status === 0) list.push(setup);
        else console.error(`${setup.name}: left out, its files do not load into this Node (${(probe.stderr.match(/^\w*Error\b.*$/m) || [probe.stderr.trim()])[0]})`);
      }
    }
  }
  return list;
}

const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  return s.length % 2 ? s[s.length >> 1] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
};
const range = (xs) => `${Math.min(...xs).toFixed(2)}–${Math.max(...xs).toFixed(2)}`;

function main() {
  const list = setups();
  const runs = list.flatMap((setup) => SIDES.map(([side]) => ({ setup, side })));
  for (let round = 0; round < rounds; round++) {
    // A rotated order each round, so that no side always runs first.
    for (let i = 0; i < runs.length; i++) {
      const { setup, side } = runs[(i + round) % runs.length];
      const out = execFileSync(process.execPath, childArgs(setup, side), { env: setup.env, encoding: 'utf8' });
      setup.times[side].push(Number(out));
    }
  }
  const cores = os.availableParallelism ? os.availableParallelism() : os.cpus().length;
  console.log(`require('velora') against a plain load of its native files, Node ${process.version}, ${cores} cores, ` +
    `${rounds} rounds, median [range] in ms`);
  const differences = SIDES.slice(1).map(([side, name]) => [side, `${name} − plain load, per round`]);
  console.log(`| package | ${[...SIDES, ...differences].map(([, name]) => name).join(' | ')} |`);
  console.log(`|${' --- |'.repeat(1 + SIDES.length + differences.length)}`);
  const cell = (xs) => `${median(xs).toFixed(2)} [${range(xs)}]`;
  for (const { name, times } of list) {
    const cells = [...SIDES.map(([side]) => cell(times[side])),
      ...differences.map(([side]) => cell(times[side].map((t, round) => t - times.plain[round])))];
    console.log(`| ${name} | ${cells.join(' | ')} |`);
  }
  for (const setup of list)
    console.log(`${setup.name}: ${[setup.classFile, setup.deviceFile].map((f) => path.relative(setup.dir, f)).join(', ')}`);
}

main();
