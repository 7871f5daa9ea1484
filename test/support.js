'use strict';
// Runs scenarios in child processes: the module writes its log lines to the
// process's own standard output, which arrives whole only at exit, and a
// capture run must never be able to wedge the test runner itself.
const { spawn } = require('node:child_process');
const path = require('node:path');

const modulePath = path.resolve(__dirname, '..', 'build', 'Release', 'velora.node');
const packagePath = path.resolve(__dirname, '..');
const noServer = 'unix:/nonexistent/velora/no-server';

const preamble = `
const __fs = require('fs');
const report = (value) => __fs.writeSync(3, JSON.stringify(value) + '\\n');
const { Velora } = require(${JSON.stringify(modulePath)});
`;

// Resolves with the exit code or signal, standard output and error, and the
// values the child passed to report(), in order.
function runNode(source, { env = {}, timeoutMs = 30000, onSpawn } = {}) {
  return new Promise((resolve, reject) => {
    const child = spawn(process.execPath, ['-e', preamble + source], {
      env: { ...process.env, ...env },
      stdio: ['ignore', 'pipe', 'pipe', 'pipe'],
    });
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
      reject(new Error(`child timed out after ${timeoutMs} ms\nstdout: ${out.stdout}\nstderr: ${out.stderr}`));
    }, timeoutMs);
    child.on('error', reject);
    child.on('close', (code, signal) => {
      clearTimeout(timer);
      resolve({ ...out, code, signal });
    });
    if (onSpawn) onSpawn(child, out);
  });
}

const serverEnv = () => (process.env.PULSE_SERVER ? {} : null);

module.exports = { runNode, modulePath, packagePath, noServer, serverEnv };
