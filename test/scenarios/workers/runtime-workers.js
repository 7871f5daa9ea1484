'use strict';
// What any runtime must survive of the device module, with no harness (which
// loads the class): streams in workers terminated before, at and after their
// set-up, then the main thread's stream of the played pattern; or an exit
// from a stream's callback mid-run.
//   node runtime-workers.js DIR terminate|exit
const path = require('node:path');
const { Worker, isMainThread, workerData } = require('node:worker_threads');
const report = require('../report');
const pattern = require('../../fixtures/pattern');

// A sanitizer runtime is for this process, not the players it starts.
delete process.env.LD_PRELOAD;

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

function record(velora) {
  const stream = velora.createCaptureStream({ handleSignals: false });
  const chunks = [];
  stream.on('data', (c) => chunks.push(c));
  return new Promise((resolve) => stream.once('format', async () => {
    await new Promise((done) => pattern.playPattern({ seconds: 1 }).on('exit', done));
    await sleep(300);
    stream.stop();
    stream.on('end', () => resolve(pattern.checkPattern(Buffer.concat(chunks), 2)));
  }));
}

async function main(dir, kind) {
  const velora = require(dir);
  if (kind === 'exit') {
    const stream = velora.createCaptureStream({ handleSignals: false });
    stream.on('data', () => {
      report({ exiting: true });
      process.exit(0);
    });
    pattern.playPattern({ seconds: 1 });
    return;
  }
  const terminated = [];
  for (const ms of [0, 15, 300]) {
    const worker = new Worker(__filename, { workerData: dir });
    await new Promise((resolve) => worker.once('online', resolve));
    await sleep(ms);
    await worker.terminate();
    terminated.push(ms);
  }
  report({ terminated, frames: await record(velora) });
}

if (isMainThread) main(path.resolve(process.argv[2]), process.argv[3]).catch((err) => report({ error: err.stack }));
else require(workerData).createCaptureStream({ handleSignals: false }).on('data', () => {});
