'use strict';
// Runs inside Windows node.exe: one capture through the installed package,
// loaded by name, while the host plays the counter pattern into the default
// device. Says when the loopback stream flows (a file "ready" in DIR), stops
// half a second after the host says the pattern has played ("played"), and
// writes what arrived to DIR/report.
//   node capture.js DIR
const fs = require('node:fs');
const path = require('node:path');
const { checkPattern } = require('../../fixtures/pattern');

const [dir] = process.argv.slice(2);
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

console.log('scenario: loading');
const { Velora } = require('velora');
const capture = new Velora();
const chunks = [];
const shapes = new Set();
let frames = 0;
let late = 0;
let stopped = false;
capture.registerCapture(function (err, frameBytes, pcm) {
  if (stopped) late++;
  shapes.add(JSON.stringify({ receiverIsGlobal: this === globalThis, err, frameBytes, isBuffer: Buffer.isBuffer(pcm),
    argumentCount: arguments.length }));
  if (pcm.length) chunks.push(pcm);
  frames += pcm.length / frameBytes;
});
const started = process.hrtime.bigint();
const result = capture.startCapture();
const startMs = Number(process.hrtime.bigint() - started) / 1e6;

(async () => {
  // A quarter of a second at 48 kHz: the stream flows.
  while (frames < 12000) await sleep(10);
  fs.writeFileSync(path.join(dir, 'ready'), '');
  while (!fs.existsSync(path.join(dir, 'played'))) await sleep(20);
  await sleep(500);
  capture.stopCapture();
  stopped = true;
  await sleep(300);
  let patternFrames = -1;
  let error = null;
  try {
    patternFrames = checkPattern(Buffer.concat(chunks), 2);
  } catch (e) {
    error = e.message;
  }
  fs.writeFileSync(path.join(dir, 'report'), JSON.stringify({
    result, startMs, patternFrames, error, shapes: [...shapes].map((shape) => JSON.parse(shape)), late,
    wholeFrames: chunks.every((c) => c.length % 4 === 0),
  }));
  console.log('scenario: reported');
})();
