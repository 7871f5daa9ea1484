'use strict';
// The sound server goes away during a run, by case:
//   node server-gone.js restart   the run fails and goes quiet; once the server
//                                 is back, a construction and a start capture again
//   node server-gone.js exit      nothing else happens: the process should exit by itself
// Run with a server of the test's own: both cases stop it.
const { Velora, report, sleep, soundServer, runCase } = require('../harness');

runCase({
  async restart() {
    const o = new Velora();
    let calls = 0;
    o.registerCapture(() => calls++);
    o.startCapture();
    await sleep(300);
    soundServer('stop');
    await sleep(1000);
    const afterFailure = calls;
    await sleep(500);
    const quiet = calls === afterFailure;
    report({ before: afterFailure > 0, quiet, again: o.startCapture() });
    soundServer('start');
    new Velora();
    o.stopCapture();
    o.startCapture();
    const resumed = calls;
    await sleep(300);
    o.stopCapture();
    report({ resumed: calls > resumed });
  },

  exit() {
    const o = new Velora();
    o.registerCapture(() => {});
    o.startCapture();
    setTimeout(() => soundServer('stop'), 200);
    process.on('exit', () => report('exited'));
  },
});
