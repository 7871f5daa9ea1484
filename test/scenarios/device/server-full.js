'use strict';
// What each kind of call says when the server takes no more clients: a
// device list, the default format, and a capture.
//   node server-full.js PACKAGE_DIR
const report = require('../report');
const velora = require(process.argv[2]);

let list;
try {
  list = { devices: velora.listDevicesSync().length };
} catch (err) {
  list = { error: err.message };
}
const format = velora.defaultFormatSync();
const stream = velora.createCaptureStream({ handleSignals: false });
stream.on('data', () => stream.destroy());
stream.on('error', () => {});
stream.on('close', () => report({ list, format: { source: format.source, reason: format.reason },
  stream: stream.errored && { code: stream.errored.code, message: stream.errored.message } }));
