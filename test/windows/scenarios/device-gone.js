'use strict';
// Runs inside Windows node.exe: a stream on the 32 kHz device, whose sink the
// host unloads once the stream flows (DIR/ready), marking DIR/gone. Writes to
// DIR/report the errors the stream ended with and how long after the mark
// the first came (null when none came within 8 s).
//   node device-gone.js PACKAGE DIR
const fs = require('node:fs');
const path = require('node:path');

const [packageDir, dir] = process.argv.slice(2);
const velora = require(packageDir);
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

(async () => {
  const device = (await velora.listDevices()).find((d) => d.sampleRate === 32000);
  const stream = velora.createCaptureStream({ device: device.id });
  const errors = [];
  let goneAt = null;
  let afterMs = null;
  stream.on('data', () => {});
  stream.on('error', (err) => {
    if (afterMs === null && goneAt !== null) afterMs = Math.round(performance.now() - goneAt);
    errors.push([err.code, err.message]);
  });
  await new Promise((resolve) => stream.once('format', resolve));
  fs.writeFileSync(path.join(dir, 'ready'), '');
  while (!fs.existsSync(path.join(dir, 'gone'))) await sleep(20);
  goneAt = performance.now();
  while (!stream.destroyed && performance.now() - goneAt < 8000) await sleep(20);
  stream.destroy();
  fs.writeFileSync(path.join(dir, 'report'), JSON.stringify({ errors, afterMs }));
})();
