'use strict';
// createCaptureStream({ signal }): aborted before the start, or mid-run.
//   node abort.js before|during
const { velora, report } = require('../stream-harness');

const controller = new AbortController();
if (process.argv[2] === 'before') controller.abort();
const stream = velora.createCaptureStream({ signal: controller.signal });
const events = [];
let chunks = 0;
stream.on('data', () => chunks++);
stream.on('error', (err) => events.push(['error', err.name, err.code, err.message]));
stream.on('close', () => events.push(['close']));
if (process.argv[2] === 'during') stream.once('format', () => setTimeout(() => controller.abort(), 200));
process.on('exit', () => report({ events, running: stream.running, chunks: chunks > 0 }));
