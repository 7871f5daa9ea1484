'use strict';
// Runs scenarios in child processes: the module writes its log lines to the
// process's own standard output, which arrives whole only at exit, and a
// capture run must never be able to wedge the test runner itself.
const { spawn, execFileSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const modulePath = path.resolve(__dirname, '..', 'build', 'Release', 'velora.node');
const packagePath = path.resolve(__dirname, '..');
const noServer = 'unix:/nonexistent/velora/no-server';
const soundServerScript = path.resolve(__dirname, '..', 'scripts', 'sound-server.sh');
const patternPath = path.resolve(__dirname, 'fixtures', 'pattern.js');

const preamble = `
const __fs = require('fs');
const report = (value) => __fs.writeSync(3, JSON.stringify(value) + '\\n');
const { Velora } = require(${JSON.stringify(modulePath)});
const pattern = require(${JSON.stringify(patternPath)});
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
`;

// Runs Node with args; resolves with the exit code or signal, standard output
// and error, and the JSON lines the child wrote to fd 3, in order.
function runChild(args, { env = process.env, timeoutMs = 30000, onSpawn, label = 'child' } = {}) {
  return new Promise((resolve, reject) => {
    const child = spawn(process.execPath, args, { env, stdio: ['ignore', 'pipe', 'pipe', 'pipe'] });
    const out = { stdout: '', stderr: '', reports: [] };
    let reportText = '';
    child.stdout.on('data', (d) => (out.stdout += d));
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

// A scenario in a child Node with report(), Velora and the pattern at hand.
function runNode(source, { env = {}, ...options } = {}) {
  return runChild(['-e', preamble + source], { env: { ...process.env, ...env }, ...options });
}

const serverEnv = () => (process.env.PULSE_SERVER ? {} : null);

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
function startPrivateServer({ rate = 48000, channels = 2 } = {}) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'velora-sound-'));
  const { script, clientEnv } = soundServerIn(dir);
  script('start', '--rate', String(rate), '--channels', String(channels));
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

module.exports = {
  runChild, runNode, modulePath, packagePath, noServer, serverEnv,
  soundServerIn, startPrivateServer, soundServerScript, patternPath, readWav,
};
