'use strict';
// What a run delivers through the class, by case:
//   node deliveries.js pattern   ten seconds of the played pattern: what arrived, and how each call looked
//   node deliveries.js idle      a second with nothing playing: the calls, and how many were not silence
const { Velora, report, sleep, played, patternIn, runCase } = require('../harness');

runCase({
  async pattern() {
    const chunks = [];
    const shapes = new Set();
    let empty = 0;
    const object = new Velora();
    object.registerCapture(function (err, frameBytes, buffer) {
      shapes.add(JSON.stringify({ receiverIsGlobal: this === globalThis, err, frameBytes, isBuffer: Buffer.isBuffer(buffer),
        argumentCount: arguments.length }));
      if (buffer.length === 0) empty++;
      else chunks.push(buffer);
    });
    object.startCapture();
    await played({ seconds: 10.5 });
    await sleep(400);
    object.stopCapture();
    const { frames, error } = patternIn(Buffer.concat(chunks), 2);
    report({ frames, error, shapes: [...shapes].map((shape) => JSON.parse(shape)), calls: chunks.length, empty,
      wholeFrames: chunks.every((c) => c.length % 4 === 0) });
  },

  idle() {
    const sizes = [];
    let nonZero = 0;
    const object = new Velora();
    object.registerCapture((err, frameBytes, buffer) => {
      sizes.push(buffer.length);
      for (const b of buffer) {
        if (b !== 0) {
          nonZero++;
          break;
        }
      }
    });
    object.startCapture();
    setTimeout(() => {
      object.stopCapture();
      report({ calls: sizes.length, nonZero });
    }, 1000);
  },
});
