'use strict';
// Runs inside Windows node.exe: loads the installed package by name, as a
// project that depends on it does, and writes to DIR/report what it exports,
// the native file it took and this Node's module version and architecture.
//   node load.js DIR
const fs = require('node:fs');
const path = require('node:path');

const [dir] = process.argv.slice(2);
let report;
try {
  const pkg = require('velora');
  report = {
    exports: Object.keys(pkg).sort(),
    file: require('velora/lib/binding').modulePath(),
    value: new pkg.Velora(7).value(),
  };
} catch (err) {
  report = { error: { code: err.code, message: err.message } };
}
report.modules = process.versions.modules;
report.arch = process.arch;
fs.writeFileSync(path.join(dir, 'report'), JSON.stringify(report));
