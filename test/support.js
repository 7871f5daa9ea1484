'use strict';
// Runs scenarios in child processes: the module writes its log lines to the
// process's own standard output, which the test reads, and a capture run
// must never be able to wedge the test runner itself.
const { spawn, execFile, execFileSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const packagePath = path.resolve(__dirname, '..');
// The file the package itself loads (a run with PREBUILDS_ONLY=1 tests a
// prebuilt binary); where none fits, the build's path, for the tests that
// load nothing. scripts/test/sanitized-tests.sh names an instrumented build
// instead, and the sanitizer runtime its children must preload.
const modulePath = process.env.VELORA_TEST_MODULE || (() => {
  try {
    return require('../lib/binding').modulePath();
  } catch {
    return path.join(packagePath, 'build', 'Release', 'velora.node');
  }
})();
// Sanitizers keep freed memory aside, and the package loads its own build.
const instrumented = Boolean(process.env.VELORA_TEST_MODULE);
// The package that scenarios load whole, with both native files: this one,
// or scripts/test/sanitized-tests.sh's copy around its instrumented build.
const testPackage = process.env.VELORA_TEST_PACKAGE || packagePath;
const noServer = 'unix:/nonexistent/velora/no-server';
const soundServerScript = path.resolve(__dirname, '..', 'scripts', 'sound-server.sh');

// The module's log lines on standard output, and how often one occurs.
const createLine = 'node-velora, createDevice. \n';
const threadLine = 'node-velora, _CaptureThreadProc \n';
const stopLine = 'node-velora, stopCapture \n';
const endLine = 'cbAfter is not running. \n';
const countLines = (text, line) => text.split(line).length - 1;

// Runs Node (this one unless told) with args; resolves with the exit code or
// signal, standard output and error, and the JSON lines the child wrote to
// fd 3, in order.
// `stdout` may be a file descriptor to write standard output to instead.
function runChild(args, { node = process.execPath, env = process.env, timeoutMs = 30000, onSpawn, label = 'child',
  stdout = 'pipe' } = {}) {
  return new Promise((resolve, reject) => {
    const preload = process.env.VELORA_TEST_PRELOAD;
    const child = spawn(node, args, { env: preload ? { ...env, LD_PRELOAD: preload } : env,
      stdio: ['ignore', stdout, 'pipe', 'pipe'] });
    const out = { stdout: '', stderr: '', reports: [] };
    let reportText = '';
    child.stdout?.on('data', (d) => (out.stdout += d));
    child.stderr.on('data', (d) => (out.stderr += d));
    child.stdio[3].on('data', (d) => {
      reportText += d;
      let nl;
      while ((nl = reportText.indexOf('\n')) >= 0) {
        out.reports.push(JSON.parse(reportText.slice(0, nl)));
        reportText = reportText.slice(nl + 1);
      }
    });
    const timer = setTimeout(() => {
      child.kill('SIGKILL');
      reject(new Error(`${label} timed out after ${timeoutMs} ms\nstdout: ${out.stdout.slice(-2000)}\nstderr: ${out.stderr}`));
    }, timeoutMs);
    child.on('error', reject);
    child.on('close', (code, signal) => {
      clearTimeout(timer);
      resolve({ ...out, code, signal });
    });
    if (onSpawn) onSpawn(child, out);
  });
}

// Test files run side by side (npm test) each start a sound server of their
// own, so that what one plays never sounds in another's captures; their
// scenarios and children use it too.
if (process.env.VELORA_TEST_OWN_SERVER === '1' && process.env.VELORA_TEST_SERVER_OWNER === undefined) {
  const server = startPrivateServer();
  Object.assign(process.env, server.env, { VELORA_TEST_SERVER_OWNER: String(process.pid) });
  process.on('exit', () => server.stop());
}
const needsServer = { skip: process.env.PULSE_SERVER ? false : 'no private sound server (run scripts/test/test.sh)' };
// A test's options for a long matrix or a crowd, which npm test
// (VELORA_TEST_QUICK=1) leaves to the full run: it shows as skipped there,
// and why.
const fullRunOnly = (options = {}) => (process.env.VELORA_TEST_QUICK === '1'
  ? { ...options, skip: 'a long matrix or a crowd: the full run (scripts/test/test.sh) runs it' } : options);

// A scenario file of test/scenarios in a child process, reporting on fd 3.
function runScenario(name, args = [], { node = process.execPath, env = {}, ...options } = {}) {
  return runChild([path.join(__dirname, 'scenarios', name), ...args],
    { node, env: { ...process.env, ...env }, label: name, ...options });
}

// Runs a program to its end; never rejects.
function run(file, args, options = {}) {
  return new Promise((resolve) => {
    execFile(file, args, { encoding: 'utf8', maxBuffer: 64 << 20, ...options }, (err, stdout, stderr) =>
      resolve({ code: err ? (typeof err.code === 'number' ? err.code : -1) : 0, stdout, stderr }));
  });
}

// A scratch directory removed when the test ends.
function tmpdir(t, prefix = 'velora-test-') {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), prefix));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  return dir;
}

// The fields of a 44-byte PCM WAV header, the file's length and its samples.
function readWav(file) {
  const bytes = fs.readFileSync(file);
  return {
    riff: bytes.toString('ascii', 0, 4), riffSize: bytes.readUInt32LE(4), wave: bytes.toString('ascii', 8, 16),
    fmtSize: bytes.readUInt32LE(16), tag: bytes.readUInt16LE(20), channels: bytes.readUInt16LE(22),
    rate: bytes.readUInt32LE(24), byteRate: bytes.readUInt32LE(28), align: bytes.readUInt16LE(32),
    bits: bytes.readUInt16LE(34), dataTag: bytes.toString('ascii', 36, 40), dataSize: bytes.readUInt32LE(40),
    length: bytes.length, data: bytes.subarray(44),
  };
}

// The sound-server script for the server in `dir`, and the variables that
// make clients reach that server.
function soundServerIn(dir) {
  const env = { ...process.env, VELORA_SOUND_DIR: dir };
  const script = (...args) => execFileSync('bash', [soundServerScript, ...args], { env, encoding: 'utf8' });
  const clientEnv = () => {
    const vars = {};
    for (const m of script('env').matchAll(/export (\w+)=(\S+)/g)) vars[m[1]] = m[2].replace(/^'|'$/g, '');
    return vars;
  };
  return { script, clientEnv };
}

// A private sound server of the test's own, for scenarios that change or kill
// the server and must not disturb other tests.
function startPrivateServer({ rate = 48000, channels = 2, format = 's16' } = {}) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'velora-sound-'));
  const { script, clientEnv } = soundServerIn(dir);
  script('start', '--rate', String(rate), '--channels', String(channels), '--format', format);
  return {
    dir,
    env: { ...clientEnv(), VELORA_SOUND_DIR: dir },
    script,
    stop() {
      script('stop');
      fs.rmSync(dir, { recursive: true, force: true });
    },
  };
}

module.exports = {
  runChild, runScenario, run, tmpdir, readWav, modulePath, packagePath, testPackage, noServer, needsServer, fullRunOnly,
  instrumented,
  createLine, threadLine, stopLine, endLine, countLines,
  soundServerIn, startPrivateServer, soundServerScript,
};
