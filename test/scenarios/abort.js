'use strict';
// createCaptureStream({ signal }): aborted before the start, or mid-run.
//   node abort.js PACKAGE_DIR before|during
const velora = require(process.argv[2]);
const report = require('./report');

const controller = new AbortController();
if (process.argv[3] === 'before') controller.abort();
const stream = velora.createCaptureStream({ signal: controller.signal });
const events = [];
let chunks = 0;
stream.on('data', () => chunks++);
stream.on('error', (err) => events.push(['error', err.name, err.code, err.message]));
stream.on('close', () => events.push(['close']));
if (process.argv[3] === 'during') setTimeout(() => controller.abort(), 300);
process.on('exit', () => report({ events, running: stream.running, chunks: chunks > 0 }));
