'use strict';
// Everything at once on one server: STREAMS captures of distinct formats
// (rates 8000, 9000, ...) created in one tick, WORKERS workers that each call
// listDevicesSync() at the same moment, and PLAYERS pacat players (other
// programs) started meanwhile. Reports each capture's first chunk or error,
// each worker's device count or error, and each player's exit code.
//   node crowd.js STREAMS WORKERS PLAYERS PACKAGE_DIR
const { Worker, isMainThread, parentPort, workerData } = require('node:worker_threads');

function inWorker({ dir, gate }) {
  const { listDevicesSync } = require(dir);
  // All start together, as the main thread's captures do.
  Atomics.wait(new Int32Array(gate), 0, 0);
  try {
    parentPort.postMessage({ devices: listDevicesSync().length });
  } catch (err) {
    parentPort.postMessage({ error: `${err.code} ${err.message}` });
  }
}

async function main(streams, workers, players, dir) {
  const report = require('../report');
  const { playFrames } = require('../../fixtures/pattern');
  const velora = require(dir);
  const gate = new SharedArrayBuffer(4);
  const answers = [];
  for (let i = 0; i < Number(workers); i++) {
    const worker = new Worker(__filename, { workerData: { dir, gate } });
    answers.push(new Promise((resolve) => {
      worker.once('message', resolve);
      worker.once('error', (err) => resolve({ error: err.message }));
    }));
    await new Promise((resolve) => worker.once('online', resolve));
  }
  const captures = [];
  for (let i = 0; i < Number(streams); i++) {
    const stream = velora.createCaptureStream({ sampleRate: 8000 + 1000 * i, handleSignals: false });
    captures.push({ stream, first: new Promise((resolve) => {
      stream.once('data', () => resolve('data'));
      stream.once('error', (err) => resolve(`${err.code} ${err.message}`));
    }) });
  }
  Atomics.store(new Int32Array(gate), 0, 1);
  Atomics.notify(new Int32Array(gate), 0);
  const played = Array.from({ length: Number(players) }, () => {
    const player = playFrames(Buffer.alloc(4800 * 4));
    return new Promise((resolve) => player.on('exit', (code, signal) => resolve(signal || code)));
  });
  const first = await Promise.all(captures.map((c) => c.first));
  for (const c of captures) c.stream.destroy();
  report({ captures: first, workers: await Promise.all(answers), players: await Promise.all(played) });
  process.exit(0);
}

if (isMainThread) main(...process.argv.slice(2));
else inWorker(workerData);
