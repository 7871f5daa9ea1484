'use strict';
// One restart of a run that was on, as its case says, then a check that a
// stop, a construction and a start still work. Reports how long the restart
// blocked and what each run delivered.
//   node restart.js CASE     (busy-0, busy-5, busy-50, wound-down,
//                             no-endpoint, third-way, constructions)
const { Velora, report, sleep, busy, noServer } = require('../harness');

const server = process.env.PULSE_SERVER;

// A construction that finds no endpoint: no server answers.
function constructWithoutServer() {
  process.env.PULSE_SERVER = noServer;
  new Velora();
  process.env.PULSE_SERVER = server;
}

async function main(name) {
  const o = new Velora();
  let calls = 0;
  o.registerCapture(() => calls++);
  o.startCapture();
  await sleep(150);
  o.stopCapture();

  if (name.startsWith('busy-')) busy(Number(name.slice(5)));
  if (name === 'wound-down') await sleep(300);
  if (name === 'no-endpoint') constructWithoutServer();
  let restart;
  if (name === 'third-way') {
    // In the same tick: a construction without a server, a start, a stop.
    constructWithoutServer();
    o.startCapture();
    o.stopCapture();
    await sleep(100);
    restart = { blockedMs: null, calls: 0 };
  } else {
    const before = calls;
    const begun = performance.now();
    o.startCapture();
    const blockedMs = performance.now() - begun;
    if (name === 'constructions') {
      new Velora();
      new Velora();
    }
    await sleep(200);
    restart = { blockedMs, calls: calls - before };
  }

  o.stopCapture();
  new Velora();
  const before = calls;
  o.startCapture();
  await sleep(200);
  o.stopCapture();
  report({ restart, after: calls - before });
}

main(process.argv[2]);
