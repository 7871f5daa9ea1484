'use strict';
// Captures that no script holds, under forced collections: the played
// pattern still comes through whole, and once the run is over the object
// may go.
//   node unheld.js native|stream DIR
const path = require('node:path');
const v8 = require('node:v8');
const vm = require('node:vm');
const report = require('../report');
const pattern = require('../../fixtures/pattern');

// A sanitizer runtime is for this process, not the players it starts.
delete process.env.LD_PRELOAD;

// A full collection, forced the runtime's own way: Bun's is Bun.gc(true);
// Node's and Deno's V8 exposes gc() on a flag.
function forcedCollection() {
  if (globalThis.Bun) return () => globalThis.Bun.gc(true);
  v8.setFlagsFromString('--expose-gc');
  return vm.runInNewContext('gc');
}
const gc = forcedCollection();
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const collected = [];
const registry = new FinalizationRegistry((name) => collected.push(name));

// Starts a capture that only its own callback refers to; resolves with its
// bytes once its 'end' comes.
function unheldNative(velora) {
  const { Capture } = require(path.join(velora, 'lib', 'device')).native();
  return new Promise((resolve) => {
    const chunks = [];
    (() => {
      const capture = new Capture({}, function onEvent(event, pcm) {
        if (event === 'data') chunks.push(pcm);
        if (event === 'end') resolve(Buffer.concat(chunks));
        if (event === 'data' && chunks.length === 1) setTimeout(() => this.stop(), 1500);
      });
      registry.register(capture, 'capture');
      capture.start();
    })();
  });
}

function unheldStream(velora) {
  return new Promise((resolve) => {
    const chunks = [];
    (() => {
      const stream = require(velora).createCaptureStream({ handleSignals: false });
      stream.on('data', (c) => {
        chunks.push(c);
        if (chunks.length === 1) setTimeout(() => stream.stop(), 1500);
      });
      stream.on('end', () => resolve(Buffer.concat(chunks)));
      registry.register(stream, 'stream');
    })();
  });
}

async function main(kind, velora) {
  const done = (kind === 'native' ? unheldNative : unheldStream)(velora);
  let collecting = true;
  (async () => {
    while (collecting) {
      gc();
      await sleep(10);
    }
  })();
  await sleep(300);
  await new Promise((resolve) => pattern.playPattern({ seconds: 1 }).on('exit', resolve));
  const bytes = await done;
  collecting = false;
  for (let i = 0; i < 10 && !collected.length; i++) {
    await sleep(20);
    gc();
  }
  let frames;
  try {
    frames = pattern.checkPattern(bytes, 2);
  } catch (err) {
    frames = err.message;
  }
  report({ frames, collected });
}

main(process.argv[2], path.resolve(process.argv[3])).catch((err) => report({ error: err.stack }));
