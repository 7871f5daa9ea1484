'use strict';
// Loads the package in DIR on the main thread, then in two worker threads at
// once, and reports what each got.
//   node worker-load.js DIR
const { Worker, isMainThread, parentPort, workerData } = require('node:worker_threads');

function load(dir) {
  try {
    return { Velora: typeof require(dir).Velora };
  } catch (err) {
    return { error: err.code, message: err.message };
  }
}

if (isMainThread) {
  const report = require('../report');
  const dir = process.argv[2];
  const main = load(dir);
  const inWorker = () => new Promise((resolve) => {
    const worker = new Worker(__filename, { workerData: dir });
    worker.once('message', resolve);
    worker.once('error', (err) => resolve({ error: 'worker error', message: err.message }));
  });
  Promise.all([inWorker(), inWorker()]).then((workers) => report({ main, workers }));
} else {
  parentPort.postMessage(load(workerData));
}
