'use strict';
// Loads the package in DIR and reports what it exports and which native
// files it took (the device module's: null when none fits), or the error that
// loading threw.
//   node package-exports.js DIR
const path = require('node:path');
const report = require('../report');

const dir = path.resolve(process.argv[2]);
try {
  const pkg = require(dir);
  const binding = require(path.join(dir, 'lib', 'binding'));
  let device = null;
  try {
    device = path.relative(dir, binding.modulePath(binding.DEVICE));
  } catch {}
  report({
    exports: Object.keys(pkg).sort().map((key) => [key, typeof pkg[key]]),
    file: path.relative(dir, binding.modulePath()),
    device,
    value: new pkg.Velora(7).value(),
  });
} catch (err) {
  report({ error: { code: err.code, message: err.message } });
}
