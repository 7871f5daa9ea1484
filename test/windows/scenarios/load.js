'use strict';
// Runs inside Windows node.exe: loads the installed package by name, as a
// project that depends on it does, and writes to DIR/report what it exports,
// the native files it took (the class's and the device module's) and this
// Node's module version and architecture.
//   node load.js DIR
const fs = require('node:fs');
const path = require('node:path');

const [dir] = process.argv.slice(2);
let report;
try {
  const pkg = require('velora');
  // The exports map keeps lib/ out of reach by name; its place is known.
  const binding = require(path.join(path.dirname(require.resolve('velora/package.json')), 'lib', 'binding'));
  report = {
    exports: Object.keys(pkg).sort(),
    file: binding.modulePath(),
    value: new pkg.Velora(7).value(),
    deviceFile: binding.modulePath(binding.DEVICE),
    query: typeof binding.load(binding.DEVICE).query,
  };
} catch (err) {
  report = { error: { code: err.code, message: err.message } };
}
report.modules = process.versions.modules;
report.arch = process.arch;
fs.writeFileSync(path.join(dir, 'report'), JSON.stringify(report));
