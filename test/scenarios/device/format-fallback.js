'use strict';
// defaultFormatSync() with a fallback rate and defaultFormat() without, and
// how long both took together.
//   node format-fallback.js PACKAGE_DIR
const velora = require(process.argv[2]);
const report = require('../report');

const started = Date.now();
const sync = velora.defaultFormatSync({ fallbackRate: 44100 });
velora.defaultFormat().then((promised) => report({ sync, promised, ms: Date.now() - started }));
