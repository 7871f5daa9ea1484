'use strict';
// A stream on each of the given device ids at once; reports, in order, the
// id each stream's format named or the code of the error it ended with.
//   node device-ids.js JSON_ARRAY_OF_IDS
const { velora, report } = require('../stream-harness');

const ids = JSON.parse(process.argv[2]);
Promise.all(ids.map((device) => new Promise((resolve) => {
  const stream = velora.createCaptureStream({ device, handleSignals: false });
  stream.once('format', (f) => {
    resolve({ format: f.device.id });
    stream.destroy();
  });
  stream.once('error', (err) => resolve({ error: err.code }));
}))).then((outcomes) => report(outcomes));
