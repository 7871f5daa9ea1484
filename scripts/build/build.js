#!/usr/bin/env node
// Builds the module against the headers of the Node that runs this script.
// A Node installed with its headers (include/node under its prefix) needs no
// download; elsewhere node-gyp fetches them as usual.
//   node scripts/build/build.js [--incremental] [node-gyp options]
// An install rebuilds from nothing. --incremental (npm test) configures again
// and compiles only what changed since the last build in build/: make
// compares each file's command line too, so another Node or other flags
// still recompile everything.
'use strict';
const { spawnSync } = require('child_process');
const fs = require('fs');
const path = require('path');

const prefix = path.resolve(path.dirname(process.execPath), '..');
const incremental = process.argv.includes('--incremental');
const args = [...(incremental ? ['configure', 'build'] : ['rebuild']),
  ...process.argv.slice(2).filter((a) => a !== '--incremental')];
// The engine and the two files compile side by side.
if (!args.some((a) => a === '-j' || a.startsWith('--jobs'))) args.push('--jobs=max');
// A build for another runtime (Electron's rebuild sets a target) needs that
// runtime's headers, not ours.
const otherTarget = process.env.npm_config_target || process.env.npm_config_runtime ||
  args.some((a) => a.startsWith('--target') || a.startsWith('--nodedir') || a.startsWith('--dist-url'));
if (!otherTarget && fs.existsSync(path.join(prefix, 'include', 'node', 'node.h'))) args.push(`--nodedir=${prefix}`);

function nodeGypScript() {
  try {
    return require.resolve('node-gyp/bin/node-gyp.js');
  } catch (err) {
    if (process.env.npm_config_node_gyp) return process.env.npm_config_node_gyp;
    throw new Error('node-gyp was not found: install it, or build through npm');
  }
}

const ROOT = path.resolve(__dirname, '..', '..');
const result = spawnSync(process.execPath, [nodeGypScript(), ...args], {
  cwd: ROOT,
  stdio: 'inherit',
});
// The files' checks, run once here rather than at each load (see
// lib/native-file.js). A build for another machine fails them and is left
// for the loader to say why.
if (result.status === 0) {
  for (const kind of ['Release', 'Debug'])
    if (fs.existsSync(path.join(ROOT, 'build', kind))) require('../../lib/native-file').stamp(path.join(ROOT, 'build', kind));
}
if (result.status !== 0) {
  console.error('velora: the build from source failed. It needs python3, make and a C++ compiler' +
    (process.platform === 'linux' ? ', and the PulseAudio client headers (Debian and Ubuntu: ' +
      'apt-get install libpulse-dev g++ make python3)' : ' (Visual Studio Build Tools with "Desktop development with C++")') + '.');
}
process.exit(result.status === null ? 1 : result.status);
