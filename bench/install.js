#!/usr/bin/env node
// Time of `npm install velora` into an empty project, from the packed
// tarball: with the prebuilt binary, and built from source
// (VELORA_BUILD_FROM_SOURCE=1, the form the README documents). npm's
// cache is warm after the first run, so the registry plays no part.
//   node bench/install.js [RUNS]      (default 3 of each, alternating)
// Needs the prebuilt binaries (npm run prebuilds) and a build toolchain.
'use strict';
const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { linuxTargets } = require('../scripts/build/prebuild');

const ROOT = path.resolve(__dirname, '..');
const runs = Number(process.argv[2] || 3);

function timedInstall(scratch, tarball, env) {
  const app = fs.mkdtempSync(path.join(scratch, 'app-'));
  fs.writeFileSync(path.join(app, 'package.json'), JSON.stringify({ name: 'app', private: true }));
  const started = process.hrtime.bigint();
  execFileSync('npm', ['install', tarball, '--no-audit', '--no-fund', '--prefer-offline'],
    { cwd: app, stdio: 'ignore', env: { ...process.env, ...env } });
  const seconds = Number(process.hrtime.bigint() - started) / 1e9;
  const built = fs.existsSync(path.join(app, 'node_modules', 'velora', 'build', 'Release', 'velora.node'));
  fs.rmSync(app, { recursive: true, force: true });
  return { seconds, built };
}

function main() {
  const missing = linuxTargets().filter((t) => !fs.existsSync(t.file));
  if (missing.length) throw new Error('prebuilt binaries are missing: run npm run prebuilds');
  const scratch = fs.mkdtempSync(path.join(os.tmpdir(), 'velora-install-bench-'));
  try {
    const name = execFileSync('npm', ['pack', '--silent', '--ignore-scripts', '--pack-destination', scratch],
      { cwd: ROOT, encoding: 'utf8' }).trim().split('\n').pop();
    const tarball = path.join(scratch, name);
    const modes = { prebuilt: {}, 'from source': { VELORA_BUILD_FROM_SOURCE: '1' } };
    const times = { prebuilt: [], 'from source': [] };
    timedInstall(scratch, tarball, {}); // fills npm's cache with the dependencies
    for (let i = 0; i < runs; i++) {
      for (const [mode, env] of Object.entries(modes)) {
        const { seconds, built } = timedInstall(scratch, tarball, env);
        if (built !== (mode === 'from source')) throw new Error(`${mode} install: build/Release ${built ? 'present' : 'absent'}`);
        times[mode].push(seconds);
      }
    }
    const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
    const cores = os.availableParallelism ? os.availableParallelism() : os.cpus().length;
    console.log(`npm install of ${name} (${fs.statSync(tarball).size} bytes), Node ${process.version}, ${cores} cores`);
    console.log('| install | median s | runs s |\n|---|---|---|');
    for (const [mode, xs] of Object.entries(times))
      console.log(`| ${mode} | ${median(xs).toFixed(2)} | ${xs.map((x) => x.toFixed(2)).join(', ')} |`);
  } finally {
    fs.rmSync(scratch, { recursive: true, force: true });
  }
}

main();
