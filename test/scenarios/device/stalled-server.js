'use strict';
// Against a sound server that does not answer (stopped with SIGSTOP): how
// long a stream's construction, defaultFormatSync() and defaultFormat() hold
// the event loop, and what they report, within a shorter wait than the
// backend's and a longer one; what a stream whose watchdog outlasts the
// backend's budget and listDevices() say, and after how long.
//   node stalled-server.js PACKAGE_DIR
const { performance } = require('node:perf_hooks');
const report = require('../report');
const velora = require(process.argv[2]);

// The longest the loop went without a turn while `work` ran.
async function longestStall(work) {
  let last = performance.now();
  let longest = 0;
  const tick = setInterval(() => {
    const now = performance.now();
    longest = Math.max(longest, now - last);
    last = now;
  }, 5);
  const started = performance.now();
  const result = await work();
  const blocked = performance.now() - started;
  clearInterval(tick);
  return { result, longest: Math.max(longest, performance.now() - last), blocked };
}

(async () => {
  const stream = await longestStall(async () => {
    const s = velora.createCaptureStream({ watchdogMs: 300, handleSignals: false });
    const ended = new Promise((resolve) => s.on('error', (err) => resolve(err.code)));
    return { s, ended };
  });
  const code = await stream.result.ended;
  const sync = await longestStall(async () => velora.defaultFormatSync({ timeoutMs: 200 }));
  const promised = await longestStall(() => velora.defaultFormat({ timeoutMs: 200 }));
  // Waits that outlast the backend's own budget get the backend's answer.
  const budget = [];
  for (const ask of [async () => velora.defaultFormatSync({ timeoutMs: 2000 }), () => velora.defaultFormat({ timeoutMs: 2000 })]) {
    const { result, blocked } = await longestStall(ask);
    budget.push({ ms: blocked, source: result.source, reason: result.reason });
  }
  const patient = await longestStall(() => new Promise((resolve) => {
    const s = velora.createCaptureStream({ watchdogMs: 2000, handleSignals: false });
    s.on('error', (err) => resolve([err.code, err.message]));
  }));
  const list = await longestStall(() => velora.listDevices({ timeoutMs: 2000 }).catch((err) => [err.code, err.message]));
  report({
    stream: { constructMs: stream.blocked, code },
    patient: { ms: patient.blocked, error: patient.result },
    list: { ms: list.blocked, error: list.result },
    sync: { ms: sync.blocked, source: sync.result.source, reason: sync.result.reason },
    promised: { longestStallMs: promised.longest, ms: promised.blocked, source: promised.result.source },
    budget,
  });
})();
