'use strict';
// Runs Windows node.exe under Wine, inside the root that scripts/test/wine-test.sh
// has prepared (its environment says where), from this Linux Node. Each run
// gets a folder of its own in the root, shared with the Windows side for
// signal and report files, and its standard output goes to a file there:
// node.exe under Wine fails on a pipe from outside (EBADF).
const { spawn } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');

const { WINDOWS } = require('../../scripts/build/node-lines');

const env = process.env;
const root = env.VELORA_WINE_ROOT;
// Where the project with the installed package and the Windows Nodes lie, as
// the root sees it.
const stage = env.VELORA_WINE_STAGE;
const archs = (env.VELORA_WINE_ARCHS || '').split(/\s+/).filter(Boolean);
const enterRoot = path.resolve(__dirname, '..', '..', 'scripts', 'lib', 'wine-root.sh');
const needsWine = { skip: root && stage && archs.length ? false : 'no Wine root prepared (run scripts/test/wine-test.sh)' };

const inner = (...parts) => path.posix.join(stage, ...parts);
const outer = (innerPath) => path.join(root, innerPath);
// A path inside the root as Windows programs under Wine see it.
const windowsPath = (innerPath) => 'Z:' + innerPath.replace(/\//g, '\\');
// The project that installed the tarball, and the package as installed.
const appDir = inner('app');
const installedDir = inner('app', 'node_modules', 'velora');
// Each Windows Node with a prebuilt binary, staged as nodes/ARCH-VERSION/node.exe.
const windowsNodes = archs.flatMap((arch) => Object.entries(WINDOWS[arch] || {}).map(([line, version]) =>
  ({ arch, line, version, exe: inner('nodes', `${arch}-${version}`, 'node.exe') })));
// The whole suite runs on the one line that both architectures have.
const suiteNodes = windowsNodes.filter((node) => node.line === '22');

let runs = 0;
function newRunDir(label) {
  const dir = inner(`run-${process.pid}-${++runs}-${label}`);
  fs.mkdirSync(outer(dir), { recursive: true });
  return dir;
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// Resolves once `test()` holds, polling; rejects after timeoutMs.
async function until(test, what, timeoutMs = 20000) {
  const end = Date.now() + timeoutMs;
  while (!test()) {
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await sleep(20);
  }
}

// Runs EXE (a path inside the root) under Wine, in CWD, with the arguments
// that args(dir) gives; resolves with { code, signal, stdout, stderr, dir }
// once it has exited. `dir` is the run's folder as the root sees it;
// outer(dir) is where this side reads it. `server: false` leaves the sound
// server out of the environment. `during(child, dir)` runs alongside, e.g. to
// play the pattern.
function runWindows({ exe, args, cwd, label, server = true, timeoutMs = 60000, during }) {
  const dir = newRunDir(label);
  const out = fs.openSync(outer(path.posix.join(dir, 'stdout')), 'w');
  const err = fs.openSync(outer(path.posix.join(dir, 'stderr')), 'w');
  const vars = [`XDG_RUNTIME_DIR=${dir}`, ...(server ? [`PULSE_SERVER=${env.VELORA_WINE_PULSE_SERVER}`] : [])];
  const child = spawn('bash', ['-c', 'source "$0" && in_wine_root "$@"', enterRoot,
    'env', '-C', cwd, ...vars, 'wine', exe, ...args(dir)], { stdio: ['ignore', out, err], detached: true });
  fs.closeSync(out);
  fs.closeSync(err);
  const exited = new Promise((resolve, reject) => {
    child.on('error', reject);
    child.on('exit', (code, signal) => resolve({ code, signal }));
  });
  let timer;
  const timedOut = new Promise((resolve, reject) => {
    timer = setTimeout(() => reject(new Error(`${label} timed out after ${timeoutMs} ms`)), timeoutMs);
  });
  const work = during ? during(child, dir) : Promise.resolve();
  return Promise.race([Promise.all([exited, work]), timedOut]).then(([status]) => {
    clearTimeout(timer);
    const read = (name) => fs.readFileSync(outer(path.posix.join(dir, name)), 'utf8');
    return { ...status, stdout: read('stdout'), stderr: read('stderr'), dir };
  }, (e) => {
    clearTimeout(timer);
    // The whole group: Wine's processes of the run with it.
    try { process.kill(-child.pid, 'SIGKILL'); } catch {}
    throw e;
  });
}

// The Linux pid of the Windows program that `child` (a runWindows child)
// runs: the process of its group whose command line starts with EXE, as a
// POSIX path (32-bit Wine) or as Wine's Z: path (64-bit Wine).
function unixPid(child, exe) {
  const names = [exe, windowsPath(exe)];
  for (const name of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    try {
      const stat = fs.readFileSync(`/proc/${name}/stat`, 'utf8');
      const group = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[2]);
      const argv0 = fs.readFileSync(`/proc/${name}/cmdline`, 'utf8').split('\0')[0];
      if (group === child.pid && names.includes(argv0)) return Number(name);
    } catch {}
  }
  return null;
}

module.exports = {
  needsWine, inner, outer, windowsPath, appDir, installedDir, windowsNodes, suiteNodes, runWindows, unixPid, until,
};
