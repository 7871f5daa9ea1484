'use strict';
// Loads one native file of the package in DIR as the package does (the
// package's entry first, which loads neither, then the file through the
// loader), and reports the file taken, the type of what it exports (the
// class, the query) and the warnings, or the error.
//   node native-load.js DIR NAME
const path = require('node:path');
const report = require('../report');

const dir = path.resolve(process.argv[2]);
const name = process.argv[3];
const warnings = [];
process.on('warning', (w) => warnings.push({ code: w.code, message: w.message }));
try {
  require(dir);
  const binding = require(path.join(dir, 'lib', 'binding'));
  const loaded = typeof (name === binding.MAIN ? binding.load(name).Velora : binding.load(name).query);
  const file = path.relative(dir, binding.modulePath(name));
  // Warnings are emitted on a later tick.
  setImmediate(() => report({ file, loaded, warnings }));
} catch (err) {
  report({ error: { code: err.code, message: err.message } });
}
