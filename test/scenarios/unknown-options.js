'use strict';
// Options nobody knows, given twice: reports the warnings they raised.
//   node unknown-options.js PACKAGE_DIR
const velora = require(process.argv[2]);
const report = require('./report');

const warnings = [];
process.on('warning', (w) => warnings.push([w.name, w.code, w.message]));
velora.defaultFormatSync({ pactl: 'pactl', sampleRate: 44100 });
velora.defaultFormatSync({ pactl: 'pactl', sampleRate: 44100 });
velora.createCaptureStream({ highWatermark: 1024, handleSignals: false }).destroy();
setImmediate(() => report(warnings));
