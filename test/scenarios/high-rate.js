'use strict';
// A run through the class while the pattern plays at the sink's format:
// what arrived, by pattern.js's reading.
//   node high-rate.js SECONDS RATE CHANNELS
const { Velora, report, sleep, played, pattern } = require('./harness');

const [seconds, rate, channels] = process.argv.slice(2).map(Number);

(async () => {
  const chunks = [];
  let calls = 0;
  const object = new Velora();
  object.registerCapture((err, frameBytes, buffer) => {
    calls++;
    if (buffer.length) chunks.push(buffer);
  });
  object.startCapture();
  await played({ seconds, rate, channels });
  await sleep(400);
  object.stopCapture();
  const bytes = Buffer.concat(chunks);
  report({ ...pattern.scanPattern(bytes, channels), ...pattern.countPattern(bytes, channels), calls });
})();
