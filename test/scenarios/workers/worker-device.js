'use strict';
// Workers that end, one after another, while the device module is doing
// something for them; the process must go on, and the main thread then use
// the device module itself.
//   node worker-device.js query LOADER ROUNDS PACKAGE_DIR
//       each worker starts defaultFormat() and is terminated while it is in
//       flight; LOADER is "main" (the main thread loaded the device module
//       first) or "worker" (each worker is the only one to have it loaded)
//   node worker-device.js watch END ROUNDS PACKAGE_DIR
//       each worker, the only one to have loaded the device module, opens a
//       watch of the default device and leaves it open; END is "terminate"
//       or "return" (the worker ends by itself)
//   node worker-device.js follow terminate ROUNDS PACKAGE_DIR
//       each worker creates createCaptureStream({ followDefault: true }) and
//       is terminated
// Reports { rounds, main }: the workers that came and went, and the source
// of the main thread's own answer after them.
const path = require('node:path');
const { Worker, isMainThread, parentPort, workerData } = require('node:worker_threads');

function inWorker({ name, dir }) {
  if (name === 'query') {
    const { defaultFormat } = require(dir);
    for (let i = 0; i < 3; i++) defaultFormat({ timeoutMs: 2000 });
  } else if (name === 'watch') {
    require(path.join(dir, 'lib', 'device')).watchDefault(() => {});
  } else {
    const stream = require(dir).createCaptureStream({ followDefault: true, handleSignals: false });
    stream.on('data', () => {});
  }
  parentPort.postMessage('busy');
}

async function round(name, terminate, dir) {
  const worker = new Worker(__filename, { workerData: { name, dir } });
  const exited = new Promise((resolve) => worker.once('exit', resolve));
  worker.on('error', () => {});
  await new Promise((resolve) => worker.once('message', resolve));
  if (terminate) await worker.terminate();
  await exited;
}

async function main(name, mode, rounds, dir) {
  const report = require('../report');
  if (mode === 'main') require(path.join(dir, 'lib', 'device')).queryFormatSync(1000);
  const terminate = name === 'query' || mode === 'terminate';
  let done = 0;
  for (; done < Number(rounds); done++) await round(name, terminate, dir);
  // Meanwhile what the workers left running finishes: a query thread
  // against a stopped server takes the backend's budget, as this one does.
  const { defaultFormat } = require(dir);
  const format = await defaultFormat({ timeoutMs: 1000 });
  report({ rounds: done, main: format.source });
}

if (isMainThread) main(...process.argv.slice(2));
else inWorker(workerData);
