'use strict';
// Options nobody knows, given twice: reports the warnings they raised.
//   node unknown-options.js
const { velora, report } = require('../stream-harness');

const warnings = [];
process.on('warning', (w) => warnings.push([w.name, w.code, w.message]));
velora.defaultFormatSync({ pactl: 'pactl', sampleRate: 44100 });
velora.defaultFormatSync({ pactl: 'pactl', sampleRate: 44100 });
for (let i = 0; i < 2; i++) velora.createCaptureStream({ highWatermark: 1024, handleSignals: false }).destroy();
setImmediate(() => report(warnings));
