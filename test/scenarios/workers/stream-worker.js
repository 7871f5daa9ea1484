'use strict';
// Streams in worker threads.
//   node stream-worker.js capture     a worker's stream records the played
//                                     pattern; the main thread's at once too
//   node stream-worker.js terminate   workers terminated mid-stream, at
//                                     several moments; then the main thread
//                                     records the pattern
const { Worker, isMainThread, parentPort, workerData } = require('node:worker_threads');

// A stream's recording, told as describeRun() tells it.
function recordPattern(velora, describeRun) {
  const stream = velora.createCaptureStream({ handleSignals: false, objectMode: true });
  const chunks = [];
  stream.on('data', (c) => chunks.push(c));
  return {
    up: new Promise((resolve) => stream.once('format', resolve)),
    stop() {
      stream.stop();
      return new Promise((resolve) => stream.on('end', () => resolve(describeRun(chunks, 2))));
    },
  };
}

function inWorker() {
  const { velora, describeRun } = require('../stream-harness');
  const recording = recordPattern(velora, describeRun);
  recording.up.then(() => parentPort.postMessage('up'));
  parentPort.on('message', async (message) => {
    if (message !== 'stop') return;
    parentPort.postMessage(await recording.stop());
    parentPort.close();
  });
}

async function main(name) {
  const { velora, describeRun, report, sleep, played } = require('../stream-harness');
  const results = {};
  if (name === 'capture') {
    const worker = new Worker(__filename, { workerData: true });
    const exited = new Promise((resolve) => worker.once('exit', resolve));
    const next = () => new Promise((resolve) => worker.once('message', resolve));
    const inMain = recordPattern(velora, describeRun);
    await Promise.all([next(), inMain.up]);
    await played({ seconds: 2 });
    await sleep(300);
    worker.postMessage('stop');
    results.worker = await next();
    results.main = await inMain.stop();
    results.exit = await exited;
  } else {
    // Terminated before the capture is set up, as it is set up, and mid-run.
    results.terminated = [];
    for (const ms of [0, 15, 300]) {
      const worker = new Worker(__filename, { workerData: true });
      await new Promise((resolve) => worker.once('online', resolve));
      await sleep(ms);
      results.terminated.push(await worker.terminate());
    }
    const inMain = recordPattern(velora, describeRun);
    await inMain.up;
    await played({ seconds: 1 });
    await sleep(300);
    results.main = await inMain.stop();
  }
  report(results);
}

if (isMainThread) main(process.argv[2]);
else if (workerData) inWorker();
