'use strict';
// Exits 1 when a dependency that package.json names is not installed, so
// that the test scripts run npm install only when it is needed.
const fs = require('node:fs');
const path = require('node:path');

const root = path.resolve(__dirname, '..');
const manifest = JSON.parse(fs.readFileSync(path.join(root, 'package.json'), 'utf8'));
const names = Object.keys({ ...manifest.dependencies, ...manifest.devDependencies });
const missing = names.filter((name) => !fs.existsSync(path.join(root, 'node_modules', name, 'package.json')));
if (missing.length) {
  process.stderr.write(`npm dependencies missing: ${missing.join(' ')}\n`);
  process.exit(1);
}
