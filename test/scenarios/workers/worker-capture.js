'use strict';
// Capture runs in worker threads.
//   node worker-capture.js capture     a worker records the played pattern
//   node worker-capture.js terminate   a worker terminated mid-run, then the
//                                      main thread captures
//   node worker-capture.js refused     while a worker owns the capture, the
//                                      main thread is refused; then it is not
const { Worker, isMainThread, parentPort, workerData } = require('node:worker_threads');

// The worker: captures until told, then reports what arrived.
function inWorker() {
  const { Velora, patternIn } = require('../harness');
  const o = new Velora();
  const chunks = [];
  o.registerCapture((err, frameBytes, pcm) => chunks.push(pcm));
  o.startCapture();
  parentPort.postMessage({ started: true });
  parentPort.on('message', (message) => {
    if (message !== 'stop') return;
    o.stopCapture();
    const { frames, error } = patternIn(Buffer.concat(chunks), 2);
    parentPort.postMessage({ frames, error, calls: chunks.length });
    parentPort.close();
  });
}

async function main(name) {
  const { Velora, report, sleep, played } = require('../harness');
  const worker = new Worker(__filename, { workerData: true });
  const messages = [];
  const next = () => new Promise((resolve) => worker.once('message', resolve));
  await next();

  if (name === 'capture') {
    await played({ seconds: 2 });
    await sleep(400);
    worker.postMessage('stop');
    messages.push(await next());
    await new Promise((resolve) => worker.once('exit', resolve));
  } else if (name === 'terminate') {
    await sleep(200);
    await worker.terminate();
  } else if (name === 'refused') {
    try {
      new Velora();
      messages.push({ refused: null });
    } catch (err) {
      messages.push({ refused: err.code });
    }
    worker.postMessage('stop');
    await next();
    await new Promise((resolve) => worker.once('exit', resolve));
  }

  // Whatever the worker did, the main thread can capture once it is gone.
  const o = new Velora();
  let calls = 0;
  o.registerCapture(() => calls++);
  o.startCapture();
  await sleep(300);
  o.stopCapture();
  report({ messages, mainCalls: calls });
}

if (isMainThread) main(process.argv[2]);
else if (workerData) inWorker();
