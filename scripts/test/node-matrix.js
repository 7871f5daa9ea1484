#!/usr/bin/env node
// Runs a smaller set of the JavaScript suites on every Node line other than
// the one running this script (which runs them all): loading and the class,
// one sample-exact capture through the class, one stream run. Each line loads
// its own prebuilt binary (scripts/build/prebuild.js makes them), so what ships is
// what is tested. Needs the private sound server: run it from scripts/test/test.sh.
//   node scripts/test/node-matrix.js [LINE...]
'use strict';
const { spawnSync } = require('node:child_process');
const path = require('node:path');
const { LINUX_X64, nodePrefix, versionOf } = require('../build/node-lines');

const ROOT = path.resolve(__dirname, '..', '..');
// [file, name pattern or null for the whole file]
const SELECTION = [
  ['test/class/class.test.js', null],
  ['test/class/capture.test.js', '^a played pattern arrives sample-exact'],
  ['test/stream/stream.test.js', '^a played pattern comes through sample-exact'],
];

// From node:test's TAP output: the summary ("# pass 3") and the top-level
// tests that ran rather than being skipped (Node 18 lists the tests that a
// name pattern leaves out as skipped).
function summary(tap) {
  const count = (key) => Number((new RegExp(`^# ${key} (\\d+)$`, 'm').exec(tap) || [])[1]);
  const ran = [...tap.matchAll(/^ok \d+ - (.*)$/gm)].map((m) => m[1]).filter((name) => !/ # SKIP\b/.test(name));
  return { pass: count('pass'), fail: count('fail'), skipped: count('skipped'), ran };
}

function runLine(line) {
  const node = path.join(nodePrefix(versionOf(line)), 'bin', 'node');
  // Prebuilt binaries only: build/Release holds the running Node's build.
  const env = { ...process.env, PREBUILDS_ONLY: '1' };
  const problems = [];
  const started = Date.now();
  for (const [file, pattern] of SELECTION) {
    const args = ['--test', '--test-concurrency=1', '--test-reporter=tap', ...(pattern ? [`--test-name-pattern=${pattern}`] : []), file];
    const run = spawnSync(node, args, { cwd: ROOT, env, encoding: 'utf8', maxBuffer: 64 << 20 });
    const s = summary(run.stdout);
    const label = `${file}${pattern ? ` /${pattern}/` : ''}`;
    const complete = pattern ? s.ran.some((name) => new RegExp(pattern).test(name)) : s.pass > 0 && s.skipped === 0;
    if (run.status !== 0 || s.fail !== 0 || !complete) {
      process.stdout.write(run.stdout.slice(-6000) + run.stderr.slice(-2000));
      problems.push(`${label}: exit ${run.status}, ${s.pass} passed, ${s.fail} failed, ${s.skipped} skipped`);
    } else {
      console.log(`node-matrix: Node ${LINUX_X64[line]}: ${label}: ${pattern ? s.ran.length : s.pass} passed`);
    }
  }
  console.log(`node-matrix: Node ${LINUX_X64[line]}: ${((Date.now() - started) / 1000).toFixed(1)} s`);
  return problems.map((p) => `Node ${LINUX_X64[line]}: ${p}`);
}

function main() {
  if (!process.env.PULSE_SERVER) {
    console.error('node-matrix: no private sound server: run scripts/test/test.sh');
    return 1;
  }
  const own = process.versions.node.split('.')[0];
  const requested = process.argv.slice(2);
  const lines = requested.length ? requested : Object.keys(LINUX_X64).filter((l) => l !== own);
  const problems = lines.flatMap(runLine);
  for (const p of problems) console.error(`node-matrix: FAIL: ${p}`);
  if (!problems.length) console.log(`node-matrix: Node ${lines.map((l) => LINUX_X64[l]).join(', ')}: all passed`);
  return problems.length ? 1 : 0;
}

process.exit(main());
