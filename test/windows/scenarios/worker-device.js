'use strict';
// Runs inside Windows node.exe: workers one after another, each the only one
// to have the device module loaded, that end with format queries in flight
// (terminated) or a watch open (terminated, or ending by themselves); then
// the main thread loads the module again itself. Writes DIR/report.
//   node worker-device.js PACKAGE DIR
const fs = require('node:fs');
const path = require('node:path');
const { Worker, isMainThread, parentPort, workerData } = require('node:worker_threads');

const CASES = [{ name: 'query', terminate: true }, { name: 'watch', terminate: true }, { name: 'watch', terminate: false }];
const ROUNDS = 3;

if (!isMainThread) {
  const device = require(path.join(workerData.packageDir, 'lib', 'device'));
  if (workerData.name === 'query') for (let i = 0; i < 3; i++) device.queryFormat(2000);
  else device.watchDefault(() => {});
  parentPort.postMessage('busy');
} else {
  const [packageDir, dir] = process.argv.slice(2);
  (async () => {
    let ended = 0;
    for (const { name, terminate } of CASES) {
      for (let i = 0; i < ROUNDS; i++, ended++) {
        const worker = new Worker(__filename, { workerData: { name, packageDir } });
        const exited = new Promise((resolve) => worker.once('exit', resolve));
        await new Promise((resolve) => worker.once('message', resolve));
        if (terminate) await worker.terminate();
        await exited;
      }
    }
    const format = await require(packageDir).defaultFormat();
    fs.writeFileSync(path.join(dir, 'report'), JSON.stringify({ ended, source: format.source }));
  })();
}
